#pragma once

#include "plugin/BackgroundThreadQueue.h"
#include "plugin/SingleImageAlgorithmExecutorStream.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Core/Properties.h>
#include <velquari/Core/Signal.h>
#include <velquari/GL/SyncObject.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Velquari::US
{
	/// One frame on its way to the executor's worker.
	struct SingleImageStreamAlgorithmExecutorPayload
	{
		// Defined out of line: the payload's members are part of the library's interface.
		SingleImageStreamAlgorithmExecutorPayload(std::shared_ptr<SharedImageSet> set, std::optional<GL::SyncObject> sync);
		SingleImageStreamAlgorithmExecutorPayload(SingleImageStreamAlgorithmExecutorPayload&&) noexcept;
		SingleImageStreamAlgorithmExecutorPayload& operator=(SingleImageStreamAlgorithmExecutorPayload&&) noexcept;
		~SingleImageStreamAlgorithmExecutorPayload();

		/// A shallow clone of the frame's images (shared, not copied).
		std::shared_ptr<SharedImageSet> set;
		/// Set after the frame's GL images were written, when the emitting thread had a context.
		/// Declared last: destroyed before the set.
		std::optional<GL::SyncObject> sync;
	};

	/// Runs an image algorithm on a live image stream: for every frame of the input stream it
	/// takes the image at "imageIndex", runs the inner algorithm's `processImage` on it and emits
	/// the result as a frame of its own output stream.
	///
	/// The inner algorithm is created by display name through the host's `FactoryRegistry` on
	/// the first frame (on the processing thread, for a one-image copy of that frame's image) and
	/// kept for the executor's lifetime. Frames go through a `BackgroundThreadQueue` of
	/// "queueSize" frames (the oldest waiting ones are dropped) to one worker thread with its own
	/// GL context, or, with "forceBlocking", are processed at once on the emitting thread. Frames
	/// leave in the order they came whatever the mode: after a switch to blocking, frames still
	/// queued are processed first, and the frames that arrive meanwhile are queued behind them.
	/// `processImage` gets the image's own components (stream frames carry their acquisition on
	/// each image). A result frame's set has the kind of its image (1 for 2-D, 2 for 3-D) and the
	/// input frame's modality; the output stream's kind follows: 5 for kinds 1 and 3, 6 for kinds
	/// 2 and 4, else 0.
	///
	/// Status: 0 after `compute` with a name or an algorithm; 2 when the name, the inner
	/// algorithm or the image index is unusable.
	///
	/// Threads and locks: the GUI thread configures, names, computes and destroys; the input's
	/// emitting thread runs the slot (and, blocking, the processing); the worker processes and
	/// emits. Lock order: the input's data signal, the queue mutex (push); the input's data
	/// signal, the executor mutex, the inner algorithm's mutex (blocking); the executor mutex,
	/// the inner algorithm's mutex (worker). The output is emitted after the executor mutex is
	/// released, and the executor mutex is never held while connecting, disconnecting or
	/// stopping the worker.
	///
	/// The input stream may be destroyed before the executor: the executor then disconnects and
	/// forgets it. The output stream's destruction (once handed out) disconnects the executor
	/// from the input and stops its worker for good.
	class SingleImageStreamAlgorithmExecutor : public StreamAlgorithm,
	                                           public BackgroundThreadConsumer<SingleImageStreamAlgorithmExecutorPayload>
	{
	public:
		using Payload = SingleImageStreamAlgorithmExecutorPayload;

		/// `algorithm` (may be null) becomes the inner algorithm; its display name the name.
		SingleImageStreamAlgorithmExecutor(ImageStream& input, std::unique_ptr<Algorithm> algorithm);
		~SingleImageStreamAlgorithmExecutor() override;

		/// True for one image stream of a kind other than 15; then a new executor without inner
		/// algorithm is stored in `*out` (unless null).
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Process each frame at once on the emitting thread instead of queueing it (once the
		/// frames queued before are done).
		Parameter<bool> forceBlocking;
		/// Upload each frame's images to GL textures before processing.
		Parameter<bool> processOnGpu;
		/// Capacity of the worker queue (values below 1 act as 1).
		Parameter<int> queueSize;
		/// Index of the image of each frame's set that is processed.
		Parameter<int> imageIndex;

		/// Emitted on the processing thread once an inner algorithm was created, configured and
		/// put in sequential mode, without the executor mutex.
		Signal<> algorithmCreated;

		void compute() override;
		/// The four parameters, "algorithmName" and the block "algorithmConfig" for the inner algorithm.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// Stores the display name to create, drops a stored inner configuration and connects to
		/// the input again when a failed creation had disconnected it.
		void setStreamAlgorithmName(const std::string& name);
		std::string streamAlgorithmName() const;

		/// The inner algorithm, or null.
		Algorithm* streamAlgorithm() const;
		/// The input stream; null once it was destroyed.
		ImageStream* inputStream() const;
		/// The output stream; null once it was destroyed or forgotten.
		SingleImageAlgorithmExecutorStream* outputStream() const;
		Stream* stream() const override { return outputStream(); }

		/// Hands the output stream to the caller; the executor no longer deletes it.
		OwningDataList takeOutput() override;
		/// Forgets the output stream (nothing is deleted).
		void resetStream() override;

		/// Returns once the worker has no frame waiting or in process (or is not running).
		void waitUntilCompleted();

		void process(TimestampedPayload<Payload> item) override;

	protected:
		/// Creates the inner algorithm for image "imageIndex" of `set` when there is none.
		void instantiateAlgorithm(const std::shared_ptr<const SharedImageSet>& set);

	private:
		void onStreamData(const std::shared_ptr<const StreamData>& data);
		void onOutputDestroyed();
		void onInputDestroyed();
		/// Connects `onStreamData` unless connected; without the executor mutex.
		void connectInput();
		SignalConnectionPtr takeInputConnection();

		// Lock order: the input's data signal, then m_mutex, then the inner algorithm's locks.
		mutable std::mutex m_mutex;
		std::unique_ptr<BackgroundThreadQueue<Payload>> m_queue;
		SignalConnectionPtr m_outputConnection;
		SignalConnectionPtr m_inputDestroyedConnection;
		ImageStream* m_input;
		std::shared_ptr<SharedImageSet> m_sampleSet;
		SignalConnectionPtr m_inputConnection;
		std::unique_ptr<Algorithm> m_algorithm;
		SequentialImageProcessor* m_processor = nullptr;
		SingleImageAlgorithmExecutorStream* m_output;
		bool m_ownsOutputStream = true;
		/// Set once the output stream is destroyed: frames are ignored from then on.
		std::atomic<bool> m_outputGone{false};
		std::string m_algorithmName;
		std::unique_ptr<Properties> m_algorithmConfig;
	};
}
