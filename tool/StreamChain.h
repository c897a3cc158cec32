#pragma once

#include <velquari/Core/Properties.h>
#include <velquari/Core/Signal.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/ImageFileRecorder.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/ImageStreamData.h>
#include <velquari/Stream/StreamData.h>

#include <Eigen/Core>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::Tool
{
	/// How a live chain processes channel data.
	struct ChainSettings
	{
		/// Beamformed pixels (lateral x depth). Rows 0: they follow each frame's acquisition, fine
		/// enough for envelope detection over its whole depth (`beamformedRows`); other rows are
		/// kept whatever the acquisition.
		Eigen::Vector2i beamformedSize{256, 0};
		/// Envelope detection keeps every n-th row; the scan-converted pixels are as large as
		/// the rows left are apart.
		int decimation = 4;
		/// dB shown by the 8-bit B-mode frames.
		double dynamicRange = 50;
		/// Frames each executor keeps waiting (the oldest waiting one is dropped when it is full).
		int queueSize = 1;
	};

	/// A channel-data stream wrapped in the plug-in's stream executors running "Beamforming",
	/// "Envelope Detection" and "Scan-conversion for Ultrafast Imaging", one after the other,
	/// each on its own worker. The executors are created through the host's factory registry
	/// (by the id "Quorvane.SingleImageStreamAlgorithmExecutor"), so the plug-in must be loaded.
	///
	/// Int16 channel data is beamformed into int16 pixels: a beamformed frame whose echoes reach the
	/// ends of the range (+-32767) is passed over, and the beamformer's "outputValueScaling" lowered
	/// from its current value (the user's, when set in its panel) for the next frames, so that 0 dB
	/// lies on the true peak and no echo is clipped.
	///
	/// Envelope detection is configured from the first beamformed frame (its row spacing, its
	/// acquisition's speed of sound and pulse frequency, its envelope's largest magnitude; see
	/// `envelopeConfiguration`) before that frame reaches it, and again from the first frame
	/// whose pulse or row spacing differs, so that the chain follows a changed acquisition. A later
	/// frame whose envelope peaks above that 0 dB (its noise differs) raises it to its peak for
	/// itself and the frames after it, so that no echo shows clipped and no one is told to set a
	/// reference the chain sets itself; a reference the user set in envelope detection's panel stays.
	///
	/// Threads: frames arrive on the workers; `waitForFrame` and the rest are for one controlling
	/// thread. The chain does not start or stop its input: the caller starts the stream after
	/// constructing the chain and stops it before destroying the chain.
	class StreamChain
	{
	public:
		/// One scan-converted frame, copied to host memory: a one-image set with its components.
		struct Frame
		{
			/// 0 for the first frame out of the chain.
			std::uint64_t index = 0;
			/// The device time stamp of the channel-data frame it was made from.
			std::uint64_t deviceTime = 0;
			std::shared_ptr<SharedImageSet> set;
			/// When it came out of the chain.
			std::chrono::steady_clock::time_point arrived;
		};

		/// Throws ToolError when an executor cannot be created on its input.
		StreamChain(ImageStream& input, const ChainSettings& settings);
		~StreamChain();
		StreamChain(const StreamChain&) = delete;
		StreamChain& operator=(const StreamChain&) = delete;

		/// Writes every channel-data frame the input emits from now on to `recorder` (open), as it
		/// comes, on the input's thread: every image with its own components, time stamped with the
		/// device time of its frame in ms as s. A write that fails ends the recording (see
		/// `recordingFailure`); the recorder then keeps the frames before it for `finish`.
		void record(ImageFileRecorder& recorder);
		/// No frame goes to the recorder once this returns; the caller then finishes it with
		/// `recordedFields`.
		void stopRecording();
		/// Why the recording ended early (the reason of the failed write), or nothing.
		std::optional<std::string> recordingFailure() const;
		/// The recorded set's own fields: the kind and modality of the channel data.
		SharedImageSet recordedFields() const;

		/// Stops taking frames after `count` (frames beyond it are not handed out).
		void setFrameLimit(std::uint64_t count);
		/// The next frame out of the chain, or nothing at `deadline` or once `failure` is set.
		std::optional<Frame> waitForFrame(std::chrono::steady_clock::time_point deadline);
		/// Why the chain cannot go on (the envelope configuration was refused, or a step refused a
		/// frame), or nothing.
		std::optional<std::string> failure() const;
		/// A step refused a frame, for `reason` (its error as logged): from now on `failure` says so
		/// (the first reason told is kept) and waiters stop waiting. The chain does not read the log:
		/// a caller that watches it tells the chain, so that no one waits for frames that do not come.
		void stepRefused(const std::string& reason);

		/// Channel-data frames the input emitted so far.
		std::uint64_t framesEmitted() const { return m_emitted.load(); }
		/// Frames out of the chain so far.
		std::uint64_t framesOut() const;
		/// Channel-data frames that will not come out: emitted before a frame that came out, but
		/// dropped by a full queue or refused by a step.
		std::uint64_t framesDropped() const;
		/// The dynamic range (dB) envelope detection uses now: the user may change it in its panel.
		double dynamicRange() const;
		/// Beamformed rows: 0 to follow each acquisition, else that many from the next frame on.
		void setBeamformedRows(int rows);
		/// The rows asked for: 0 while they follow the acquisition.
		int fixedRows() const { return m_fixedRows.load(); }
		/// The rows the beamformer was last given (0 before the first frame when they follow).
		int beamformedRows() const { return m_rows.load(); }
		/// The envelope configuration made from the latest beamformed frame that needed one, with
		/// its 0 dB as later frames raised it.
		std::optional<Properties> envelopeConfiguration() const;
		/// One step of the chain: the display name of the algorithm its executor runs, and the executor.
		struct Step
		{
			std::string name;
			Algorithm* executor = nullptr;
		};
		/// The executors in chain order (for their panels); they live as long as the chain.
		std::vector<Step> steps() const;

		/// What each executor is doing, for messages: "Beamforming: status 0, ..." per executor
		/// whose status is neither success nor unknown; empty when all are fine.
		std::string executorProblems() const;

	private:
		struct Stage
		{
			std::string name;
			std::unique_ptr<Algorithm> executor;
			ImageStream* output = nullptr;
		};
		Stage makeStage(ImageStream& input, const std::string& name, const Properties* innerConfig);
		void onChannelData(const std::shared_ptr<const StreamData>& data);
		void followAcquisition(const ImageStreamData& frame);
		void configureBeamformedSize(int rows);
		void onBeamformed(const std::shared_ptr<const StreamData>& data);
		/// Envelope detection's 0 dB raised to the envelope peak of `image`, while it is the
		/// chain's own and lies below that peak.
		void raiseReferenceToPeak(Algorithm& envelope, const SharedImage& image);
		/// The frame of that device time does not come out of the chain.
		void passOver(std::uint64_t deviceTime);
		/// The beamformer's output is made fainter from the next frame on (it saturated), from the
		/// scale it has now.
		void lowerBeamformingScale();
		void onScanConverted(const std::shared_ptr<const StreamData>& data);

		ChainSettings m_settings;
		std::atomic<std::uint64_t> m_emitted{0};
		/// Rows asked for (0: following the acquisition) and rows the beamformer was given.
		std::atomic<int> m_fixedRows{0};
		std::atomic<int> m_rows{0};
		std::atomic<bool> m_rederiveRows{false};
		/// The persisted acquisition the rows were last derived from (stream thread only).
		std::optional<Properties> m_rowsAcquisition;
		/// What envelope detection was last configured for: speed of sound, pulse frequency and
		/// row spacing (beamforming worker only).
		std::optional<std::array<double, 3>> m_envelopeKey;
		/// Envelope detection's 0 dB came from a clipped frame or another output scale (beamforming worker only).
		bool m_envelopeStale = false;
		/// The 0 dB the chain last gave envelope detection (beamforming worker only).
		std::optional<double> m_automaticReference;
		// Held while a frame is written (disk time), so apart from `m_mutex`.
		mutable std::mutex m_recordMutex;
		ImageFileRecorder* m_recorder = nullptr;
		int m_recordedKind = 2;
		std::optional<std::string> m_recordingFailure;
		std::atomic<bool> m_configured{false};
		/// Envelope detection's executor once it exists (frames may be beamformed before).
		std::atomic<Algorithm*> m_envelopeExecutor{nullptr};
		std::atomic<Algorithm*> m_beamformingExecutor{nullptr};

		// One mutex for what the workers hand over; no other lock is taken while it is held.
		mutable std::mutex m_mutex;
		std::condition_variable m_arrived;
		std::deque<Frame> m_frames;
		/// Device times of the channel-data frames emitted and not yet out or passed over.
		std::deque<std::uint64_t> m_inFlight;
		/// Device times of frames beamformed saturated, which are not handed out.
		std::deque<std::uint64_t> m_passedOver;
		std::uint64_t m_dropped = 0;
		std::uint64_t m_framesOut = 0;
		std::uint64_t m_frameLimit = UINT64_MAX;
		std::optional<std::string> m_failure;
		std::optional<Properties> m_envelopeConfiguration;

		// Declared after what their slots use, destroyed before it: stages downstream first.
		std::vector<SignalConnectionPtr> m_connections;
		std::vector<Stage> m_stages;
	};

	/// Stops a stream when the scope ends: declared after the chain that listens to the stream, it
	/// stops the stream before the chain goes.
	class StopOnExit
	{
	public:
		explicit StopOnExit(Stream& stream) : m_stream(stream) {}
		~StopOnExit() { m_stream.stop(); }
		StopOnExit(const StopOnExit&) = delete;
		StopOnExit& operator=(const StopOnExit&) = delete;

	private:
		Stream& m_stream;
	};
}
