/*
 * Drives a queue and then a stream executor with a producer paced at a fixed frame rate and a
 * consumer whose processing time varies by frame, and checks the outcome against a DropOldestLog.
 * Every sample of a frame is derived from its frame number, so the consumer can find a damaged or
 * mixed-up frame from the values alone. The producer holds the log's mutex across each push, so
 * the log's order of pushes matches the queue's. The consumer logs the start and end of each frame
 * itself. The frame number travels as the device timestamp, and the log is replayed with `check`
 * once all work is done.
 */
#include "StreamTestHelpers.h"
#include "plugin/BackgroundThreadQueue.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "support/ChannelDataTestStream.h"
#include "support/LogCapture.h"
#include "support/StreamTestAlgorithms.h"

#include <velquari/Stream/ImageStreamData.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// A producer at several hundred frames per second into queues of 1 to 5 frames, with a consumer
// of irregular speed: nothing deadlocks, every frame that comes out is whole and in order, and
// the frames that do not are exactly those a drop-oldest queue drops.
namespace Velquari::US::Testing
{
	namespace
	{
		using Velquari::Testing::AddOffsetAlgorithm;
		using Velquari::Testing::LogCapture;
		using Velquari::Testing::StreamTestFactory;

		// Frames pushed for each queue capacity or executor queue size, numbered 0 to 599.
		constexpr int kFramesPerSize = 600;
		// At 800 Hz the period is 1.25 ms, while `workFor` gives up to 3 ms per frame, so at times
		// the consumer falls behind and the queue has to drop frames.
		constexpr double kFrameRateHz = 800;
		/// Samples per frame, all derived from the frame number.
		constexpr int kSamples = 256;

		/// Processing time of a frame (0 to 3 ms, in a fixed irregular pattern).
		std::chrono::microseconds workFor(std::uint64_t frame) { return std::chrono::microseconds((frame * 7919) % 3000); }

		// Frame 3, sample 5 gives 3005. The executor test recovers the frame as sample 0 divided
		// by 1000. That division is exact here because the largest value, 599255, is below 2^24
		// and fits a float exactly.
		float sampleOf(std::uint64_t frame, int i) { return float(frame * 1000 + std::uint64_t(i)); }

		std::shared_ptr<SharedImageSet> frameSet(std::uint64_t frame)
		{
			auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, kSamples, 1));
			for (int i = 0; i < kSamples; ++i)
				image->pointer()[i] = sampleOf(frame, i);
			auto set = std::make_shared<SharedImageSet>();
			set->setKind(2);
			set->setModality(4);
			set->add(std::make_shared<SharedImage>(std::move(image)));
			return set;
		}

		/// The first sample that differs from frame `frame` plus `offset`, or -1.
		int firstWrongSample(const SharedImage& image, std::uint64_t frame, float offset)
		{
			const float* samples = static_cast<const float*>(image.mem().data());
			// A frame of the wrong width counts as damaged at sample 0, before any sample is read
			// past its end.
			if (image.descriptor().width != kSamples)
				return 0;
			for (int i = 0; i < kSamples; ++i)
				if (samples[i] != sampleOf(frame, i) + offset)
					return i;
			return -1;
		}

		struct LoggingConsumer : BackgroundThreadConsumer<SharedImageSet>
		{
			explicit LoggingConsumer(DropOldestLog& log) : log(log) {}
			void process(TimestampedPayload<SharedImageSet> item) override
			{
				// The frame number is the device timestamp given at the push, `{k, 0, ...}`.
				const std::uint64_t frame = item.timestampDevice;
				log.started(frame);
				// Offset 0, because the queue passes payloads on unchanged.
				if (firstWrongSample(*item.payload->get(0), frame, 0) >= 0)
					++damaged;
				std::this_thread::sleep_for(workFor(frame));
				log.ended(frame);
			}
			DropOldestLog& log;
			// Atomic because it is written on the worker thread and read on the test thread.
			std::atomic<int> damaged{0};
		};
	}

	TEST(StreamLoad, QueueUnderLoadDropsOnlyTheOldest)
	{
		const Deadline deadline;  // a deadlock ends the program instead of hanging it
		LogCapture capture;
		for (int capacity = 1; capacity <= 5; ++capacity)
		{
			SCOPED_TRACE("capacity " + std::to_string(capacity));
			DropOldestLog log;
			LoggingConsumer consumer(log);
			BackgroundThreadQueue<SharedImageSet> queue(&consumer, capacity);
			queue.start(false);
			// One completion per pushed frame, including the frames that are dropped. All of them
			// are checked below to be ready.
			std::vector<std::shared_future<void>> completions(kFramesPerSize);
			const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
			    std::chrono::duration<double>(1 / kFrameRateHz));
			// Deadlines are accumulated from one start time, so the time spent pushing does not
			// make the pacing drift.
			auto due = std::chrono::steady_clock::now();
			for (std::uint64_t k = 0; k < std::uint64_t(kFramesPerSize); ++k)
			{
				{
					// The worker's `started` also takes this mutex, so it cannot log a start
					// between the push and its `pushed` entry.
					std::lock_guard<std::mutex> lock(log.mutex());
					ASSERT_TRUE(queue.push({k, 0, frameSet(k)}, &completions[k]));
					log.pushed(k);
				}
				due += period;
				std::this_thread::sleep_until(due);
			}
			queue.waitUntilEmpty();
			// `check` returns an empty text when every processed frame was the oldest waiting one
			// and nothing was left behind.
			EXPECT_EQ(log.check(std::size_t(capacity)), "");
			EXPECT_EQ(consumer.damaged.load(), 0);
			const auto processed = log.processed();
			ASSERT_FALSE(processed.empty());
			EXPECT_EQ(processed.back(), std::uint64_t(kFramesPerSize - 1));  // the newest is never dropped
			for (std::size_t k = 0; k < completions.size(); ++k)
				ASSERT_EQ(completions[k].wait_for(std::chrono::seconds(0)), std::future_status::ready) << "frame " << k;
		}
		EXPECT_EQ(capture.count(Log::Warning), 0);
	}

	TEST(StreamLoad, ExecutorUnderLoadEmitsWholeFramesInOrder)
	{
		const Deadline deadline;  // a deadlock ends the program instead of hanging it
		LogCapture capture;
		StreamTestFactory factory;
		for (int size = 1; size <= 5; ++size)
		{
			SCOPED_TRACE("queue size " + std::to_string(size));
			DropOldestLog log;
			// The algorithm's static hook logs on the executor's worker and recovers the frame
			// number from the first sample.
			AddOffsetAlgorithm::onProcess = [&](const SharedImage& image, float) {
				const auto frame = std::uint64_t(static_cast<const float*>(image.mem().data())[0] / 1000);
				log.started(frame);
				std::this_thread::sleep_for(workFor(frame));
				log.ended(frame);
			};
			TestImageStream input([](std::uint64_t k) { return frameSet(k); }, kFrameRateHz);
			input.setMaxFrames(kFramesPerSize);
			// The lock is held across `emit` for the same reason as in the queue test: the log
			// must order pushes as the executor's queue sees them.
			input.setEmitHook([&](std::uint64_t frame, const std::function<void()>& emit) {
				std::lock_guard<std::mutex> lock(log.mutex());
				emit();
				log.pushed(frame);
			});
			SingleImageStreamAlgorithmExecutor executor(input, nullptr);
			executor.queueSize = size;
			executor.setStreamAlgorithmName("Add Offset");

			std::mutex outputMutex;
			std::vector<std::uint64_t> emitted;
			int damaged = 0;
			auto connection = executor.outputStream()->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
				const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
				std::lock_guard<std::mutex> lock(outputMutex);
				// Each output must be one image whose samples equal the input frame's samples plus
				// 1000.
				if (!frame || frame->size() != 1 ||
				    firstWrongSample(*frame->images()->get(0), frame->timestampDevice(), 1000.0f) >= 0)
					++damaged;
				emitted.push_back(data->timestampDevice());
			});
			ASSERT_TRUE(input.open() && input.start());
			// Wait until all frames have been emitted, for at most 20 seconds, before waiting for
			// the executor to drain.
			ASSERT_TRUE(waitFor([&] { return input.framesEmitted() == std::uint64_t(kFramesPerSize); },
			                      std::chrono::seconds(20)));
			executor.waitUntilCompleted();
			EXPECT_TRUE(input.close());
			connection->disconnect();

			EXPECT_EQ(log.check(std::size_t(size)), "");
			std::lock_guard<std::mutex> lock(outputMutex);
			EXPECT_EQ(damaged, 0);
			// The frames emitted downstream must be exactly the frames processed, in the same
			// order.
			EXPECT_EQ(emitted, log.processed());
			ASSERT_FALSE(emitted.empty());
			EXPECT_EQ(emitted.back(), std::uint64_t(kFramesPerSize - 1));
			for (std::size_t i = 1; i < emitted.size(); ++i)
				ASSERT_LT(emitted[i - 1], emitted[i]);
			// The hook captures this iteration's locals by reference, so it is cleared before they
			// go out of scope.
			AddOffsetAlgorithm::onProcess = nullptr;
		}
		EXPECT_EQ(capture.count(Log::Warning), 0);
	}
}
