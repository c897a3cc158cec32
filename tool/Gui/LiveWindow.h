#pragma once

#include <velquari/Lib/AlgorithmController.h>

#include <QtWidgets/QMainWindow>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QAction;
class QLabel;
class QSpinBox;
class QTabWidget;
class QTimer;

namespace Velquari
{
	class Algorithm;
}

namespace Velquari::Tool
{
	class StreamChain;
	class LogMessages;

	/// The host tool's window onto a live chain. A tool bar holds what is pressed most: start and
	/// stop of the stream, "Apply" and "Reset" of its sequence editor, and the beamformed rows
	/// ("auto": they follow the acquisition). On the left, one tab per panel the plug-in gives: the
	/// stream's algorithm (the simulated stream's, with its sequence editor) and each stream
	/// executor of the chain, each scrolled on its own. On the right the latest scan-converted
	/// frame as a B-mode figure (grey over the dynamic range envelope detection uses, lateral and
	/// depth axes in mm, dB bar). The status line says the frames per second out of the chain,
	/// the frames emitted and dropped, the age of the frame shown and the last warning or error
	/// logged (the stream's, the executors', their algorithms').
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
		/// The dB the figure shown was drawn over.
		double dynamicRangeShown() const { return m_dynamicRangeShown; }

		/// Chooses SIMUS in the stream's panel as a user would: the panel runs the simulation (on
		/// this thread, blocking) and then shows the simulator the stream ended up with. False when
		/// no panel offers the choice.
		bool chooseSimus();

	Q_SIGNALS:
		/// After new frames were taken (`framesShown` counts them), or once the chain failed.
		void frameShown();

	private:
		/// The registry's panel for `algorithm` in a tab of its own named `title`.
		void addController(Algorithm& algorithm, const QString& title);
		/// Tool-bar actions that press the panels' own buttons.
		void addToolBar();
		/// Shows the newest frame the chain has ready, if any.
		void takeFrames();
		/// Refreshes the status line and the tool bar from the chain and the panels.
		void updateStatus();
		/// Shows beside the tool bar's "Apply" what the sequence editor says below its own.
		void mirrorApplyRefusal();
		/// The first button named `name` in the panels, or null.
		QAbstractButton* panelButton(const char* name) const;

		StreamChain& m_chain;
		double m_dynamicRange;
		double m_dynamicRangeShown = 0;
		QTabWidget* m_tabs;
		QLabel* m_frame;
		QLabel* m_status;
		QLabel* m_lastMessage;
		QAction* m_startStop = nullptr;
		QAction* m_apply = nullptr;
		QAction* m_reset = nullptr;
		QSpinBox* m_rows = nullptr;
		/// Why the sequence editor's last "Apply" was refused, beside the tool bar's "Apply".
		QLabel* m_applyRefusal = nullptr;
		QTimer* m_timer;
		QTimer* m_statusTimer;
		std::unique_ptr<LogMessages> m_messages;
		std::vector<std::unique_ptr<AlgorithmController>> m_controllers;
		std::uint64_t m_framesShown = 0;
		std::optional<std::string> m_failure;
		/// When the frame shown came out of the chain.
		std::optional<std::chrono::steady_clock::time_point> m_shownArrived;
		/// Frames out of the chain at the last rate measurement, and when.
		std::uint64_t m_rateFrames = 0;
		std::chrono::steady_clock::time_point m_rateTime;
		double m_rate = 0;
	};
}
