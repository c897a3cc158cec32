#pragma once

#include "model/AcquisitionSequence.h"

#include <velquari/Core/Signal.h>
#include <velquari/Gui/StreamControllerBase.h>
#include <velquari/Lib/AlgorithmController.h>

#include <functional>
#include <memory>

namespace Velquari
{
	class StreamIoAlgorithm;
}

namespace Velquari::US
{
	class AcquisitionSequenceWidget;
	class SimulatedChannelDataStream;

	/// Panel of a `SimulatedChannelDataStream`, made for the I/O algorithm that opens it: frame
	/// rate, echo, transmit and noise amplitudes, simulator, phantom origin and type, inter-event
	/// motion, pixel type, channel-data layout, the acquisition sequence (an embedded
	/// `AcquisitionSequenceWidget`, applied with its own "Apply") and start/stop.
	///
	/// Every edit goes to the stream at once through its setters; the panel is refreshed from the
	/// stream, silently and on the GUI thread, whenever the stream's state changes (on any thread).
	/// The three layout combo boxes always show a permutation of the axes, and one edit sets the
	/// stream's layout once. Until `init` binds a simulated stream, and after the stream is
	/// destroyed, the panel is disabled.
	class SimulatedChannelDataStreamController : public StreamControllerBase,
	                                             public AlgorithmController,
	                                             public SignalReceiver
	{
		Q_OBJECT

	public:
		explicit SimulatedChannelDataStreamController(StreamIoAlgorithm* algorithm);
		~SimulatedChannelDataStreamController() override;

		/// Binds the algorithm's stream (made now when it has none) and follows its state. A
		/// stream with a sequence is shown in the sequence editor; an empty one gets the editor's
		/// sequence. Throws std::runtime_error "SimulatedChannelDataStreamController::init was
		/// provided with incorrect stream type" for another kind of stream; the panel stays unbound.
		void init() override;

		/// The bound stream, or null.
		SimulatedChannelDataStream* simulatedStream() const;
		AcquisitionSequenceWidget* acquisitionSequenceWidget() const { return m_sequenceWidget; }

	public Q_SLOTS:
		/// Shows the stream's settings and state without running any reaction to edits.
		void updateGUI();
		void onStartStopClicked();
		/// Gives the sequence to the stream; one the stream refuses is shown as refused beside the
		/// editor's "Apply", and the editor goes back to the sequence that runs.
		void onAcquisitionSequenceChanged(Velquari::US::AcquisitionSequence acquisitionSequence);
		/// Sends all three amplitudes.
		void onAmplitudeChanged(double value);
		/// 0: SIMUS, 1: simple echoes.
		void onSimulatorMethodChanged(int index);
		/// Sends the origin of the three spin boxes.
		void onPhantomOriginChanged(double value);
		/// Sends the motion of the three spin boxes.
		void onInterEventPhantomMotionChanged(double value);
		void onPhantomTypeChanged(int index);

	private:
		struct Form;

		/// Connects the widgets' reactions; once, from the constructor.
		void initGUI();
		/// The combo of memory axis `axis` (0 to 2) now shows semantic axis `index`.
		void onLayoutChanged(int axis, int index);
		/// Runs `action` on the bound stream; an exception is logged, never passed to Qt.
		void withStream(const char* what, const std::function<void(SimulatedChannelDataStream&)>& action);

		/// Whether `init` accepted the algorithm's stream.
		bool m_bound = false;
		SignalConnectionPtr m_stateConnection;
		std::unique_ptr<Form> m_ui;
		AcquisitionSequenceWidget* m_sequenceWidget;
	};
}
