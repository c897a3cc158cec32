#pragma once

#include <velquari/Core/Parameter.h>
#include <velquari/Stream/DropOldestQueue.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Velquari
{
	class SequentialImageProcessor;
	class ExecutorOutputStream;
	class SharedImageSet;
	class StreamData;

	namespace detail
	{
		struct ExecutorFrame;
	}

	/// The host's own stream executor: runs an algorithm's `processImage` on every image of each
	/// frame of an image stream and emits the results, one output frame per input frame, on its
	/// output stream (`stream()`), which it owns until `takeOutput`.
	///
	/// The algorithm is created by display name (`setStreamAlgorithmName`) through the
	/// `FactoryRegistry` from the first frame, for a one-image set holding that frame's first
	/// image, and then reused. Frames go to a worker thread of the executor (with its own GL
	/// context) through a queue that drops the oldest waiting frames, or, with "blocking", are
	/// processed at once on the emitting thread (after the frames still queued from before the
	/// switch, which it joins: frames always leave in the order they came). `processImage` gets each image's own components
	/// (stream frames carry their description on each image). A result set has the kind of its
	/// images (`SharedImageSet::kindOfImages`) and the input frame's modality; the output stream's
	/// kind is 5 for result sets of kind 1 or 3, 6 for kind 2 or 4, else 0.
	///
	/// Status: 0 once a name is set (or an algorithm given), 2 when the name is missing, the
	/// registry creates nothing for it, or the algorithm cannot process images one at a time.
	///
	/// The input stream may be destroyed before the executor: the executor then lets go of it.
	/// Locks, in order: the input's data signal, the executor mutex, the algorithm's own locks;
	/// the output's data signal is emitted without the executor mutex.
	class StreamAlgorithmExecutor : public StreamAlgorithm
	{
	public:
		static constexpr const char* kLogCategory = "StreamAlgorithmExecutor";

		/// `algorithm` (may be null) becomes the executor's algorithm at once.
		StreamAlgorithmExecutor(ImageStream& input, std::unique_ptr<Algorithm> algorithm);
		~StreamAlgorithmExecutor() override;

		/// How an algorithm's `createCompatible` wraps an image stream: an executor without
		/// algorithm on `input`, "blocking" false, "queueSize" 1 (live data: the newest frame
		/// wins), running the algorithm registered under `displayName`.
		static std::unique_ptr<StreamAlgorithmExecutor> forStream(ImageStream& input, const std::string& displayName);

		/// "blocking": process each frame on the thread that emits it instead of the worker.
		Parameter<bool> blocking;
		/// "queueSize": frames that may wait for the worker (values below 1 act as 1).
		Parameter<int> queueSize;

		/// Runs the algorithm registered under `displayName` (the last part of its menu path) on
		/// the frames from the next one on, unless an algorithm exists already.
		void setStreamAlgorithmName(const std::string& displayName);
		std::string streamAlgorithmName() const;
		/// The algorithm, or null before it was created.
		Algorithm* streamAlgorithm() const;

		/// The input stream; null once it was destroyed.
		ImageStream* inputStream() const;
		/// The output stream; null once it was destroyed or forgotten.
		ImageStream* outputStream() const;
		Stream* stream() const override;

		/// Status 0 when there is an algorithm or a name, else 2 with an error message.
		void compute() override;
		OwningDataList takeOutput() override;
		/// Forgets the output stream (nothing is deleted).
		void resetStream() override;

		/// Returns once every frame handed to the worker so far is processed or dropped, or the
		/// worker has ended.
		void waitUntilIdle();

	private:
		void onStreamData(const std::shared_ptr<const StreamData>& data);
		void runWorker();
		void process(detail::ExecutorFrame& frame);
		/// Creates the algorithm for `set` when there is none; executor mutex held.
		void createAlgorithm(const SharedImageSet& set);
		void onOutputDestroyed();
		void onInputDestroyed();
		void stopWorker();
		void frameDone(int count);

		// Lock order: the input's data signal, m_mutex, the algorithm's locks; m_idleMutex last.
		mutable std::mutex m_mutex;
		std::unique_ptr<Algorithm> m_algorithm;
		const SequentialImageProcessor* m_processor = nullptr;
		std::string m_algorithmName;
		ImageStream* m_input;
		ExecutorOutputStream* m_output = nullptr;
		bool m_ownsOutput = true;

		SignalConnectionPtr m_inputConnection;
		SignalConnectionPtr m_inputDestroyedConnection;
		SignalConnectionPtr m_outputDestroyedConnection;

		std::unique_ptr<DropOldestQueue<detail::ExecutorFrame>> m_queue;
		std::thread m_worker;
		std::mutex m_idleMutex;
		std::condition_variable m_idleCondition;
		std::int64_t m_framesInFlight = 0;
		bool m_workerEnded = false;
	};
}
