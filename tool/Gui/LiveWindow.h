#pragma once

#include <velquari/Lib/AlgorithmController.h>

#include <QtWidgets/QMainWindow>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QTimer;

namespace Velquari
{
	class Algorithm;
}

namespace Velquari::Tool
{
	class StreamChain;

	/// The host tool's window onto a live chain: in two columns the panels the plug-in gives for
	/// the stream's algorithm (the simulated stream's, with its sequence editor) and for each stream
	/// executor of the chain, each in a group box named after it; on the right the latest
	/// scan-converted frame as a B-mode figure (grey over the dynamic range, lateral and depth
	/// axes in mm, dB bar).
	///
	/// The panels are made through the host's factory registry; a panel that fails its `init`
	/// is logged and left out. Frames are taken from the chain on the GUI thread, by a timer.
	/// The algorithm and the chain outlive the window.
	class LiveWindow : public QMainWindow
	{
		Q_OBJECT

	public:
		LiveWindow(Algorithm& streamAlgorithm, StreamChain& chain, double dynamicRange);
		~LiveWindow() override;

		/// Frames taken from the chain so far (the newest of those ready at a time is drawn).
		std::uint64_t framesShown() const { return m_framesShown; }
		/// Why the chain stopped giving frames (its failure), or nothing.
		const std::optional<std::string>& failure() const { return m_failure; }
		/// The panels made, in the order shown.
		const std::vector<std::unique_ptr<AlgorithmController>>& controllers() const { return m_controllers; }

	Q_SIGNALS:
		/// After new frames were taken (`framesShown` counts them), or once the chain failed.
		void frameShown();

	private:
		/// A scrolled column of panels (a widget with a vertical layout) at the end of `row`.
		QScrollArea* addColumn(QHBoxLayout* row, const char* name);
		/// The registry's panel for `algorithm` in a group box titled `title` at the end of `column`.
		void addController(QScrollArea& column, Algorithm& algorithm, const QString& title);
		/// Shows the newest frame the chain has ready, if any.
		void takeFrames();

		StreamChain& m_chain;
		double m_dynamicRange;
		QLabel* m_frame;
		QTimer* m_timer;
		std::vector<std::unique_ptr<AlgorithmController>> m_controllers;
		std::uint64_t m_framesShown = 0;
		std::optional<std::string> m_failure;
	};
}
