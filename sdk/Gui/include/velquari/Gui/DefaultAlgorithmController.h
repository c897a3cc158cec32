#pragma once

#include <velquari/Core/Properties.h>
#include <velquari/Gui/AlgorithmObserver.h>
#include <velquari/Lib/AlgorithmController.h>

#include <QtWidgets/QWidget>

#include <memory>
#include <string>
#include <vector>

class QFormLayout;

namespace Velquari
{
	/// The host's generic editor of an algorithm's parameters: one row per registered parameter,
	/// labelled by its "label" attribute or its name in words, with the unit of its "suffix"
	/// (e.g. "Sampling frequency (MHz)"), and a field chosen by the parameter's value type: check
	/// box; a choice among the "values" attribute's comma-separated names for an integer that has
	/// them; integer or number box with the "min", "max", "step", "decimals" and "suffix"
	/// attributes; one such box per element of a vector of 2 to 4 integers or numbers; text line.
	///
	/// With `setConfigureOnChanged(true)` every edit re-configures the algorithm with that key at
	/// once; otherwise edits are collected until `applyConfiguration`. A configuration the
	/// algorithm refuses by throwing is logged (category "DefaultAlgorithmController") and the
	/// fields show the algorithm's values again. Parameter changes made elsewhere, on any thread,
	/// refresh the fields on the GUI thread. The algorithm may be destroyed before its
	/// controller: the fields then stay as they are and edits go nowhere.
	class DefaultAlgorithmController : public QWidget, public AlgorithmController
	{
		Q_OBJECT

	public:
		DefaultAlgorithmController(Algorithm* algorithm, std::string title, bool showProgress, bool showCompute,
		                           QWidget* parent = nullptr);
		~DefaultAlgorithmController() override;

		std::string title() const override { return m_title; }
		/// Shows the algorithm's current values.
		void init() override;

		/// Re-configure the algorithm on every edit.
		void setConfigureOnChanged(bool on) { m_configureOnChanged = on; }
		bool configureOnChanged() const { return m_configureOnChanged; }
		bool showProgress() const { return m_showProgress; }
		bool showCompute() const { return m_showCompute; }

		/// Configures the algorithm with the edits collected so far (nothing when there are none).
		void applyConfiguration();

	public Q_SLOTS:
		/// Shows the algorithm's values without running any reaction to edits.
		void updateGUI();

	private:
		struct Row;

		void addRow(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes,
		            const std::string& valueType);
		/// An edit of parameter `name` to the text `value`.
		void edited(const std::string& name, const std::string& value);
		/// Configures the algorithm with `p`; false (logged) when it throws.
		bool configureAlgorithm(const Properties& p);

		std::string m_title;
		bool m_showProgress;
		bool m_showCompute;
		bool m_configureOnChanged = false;
		Properties m_pending;
		QFormLayout* m_layout;
		std::vector<std::unique_ptr<Row>> m_rows;
		/// Refreshes the fields after changes made elsewhere; knows whether the algorithm still lives.
		std::unique_ptr<AlgorithmObserver> m_observer;
	};
}
