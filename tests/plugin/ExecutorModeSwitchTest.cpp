#include "StreamTestHelpers.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "support/ChannelDataTestStream.h"
#include "support/ExecutorSlotActions.h"
#include "support/LogCapture.h"
#include "support/StreamTestAlgorithms.h"

#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Stream/ImageStreamData.h>

#include <gtest/gtest.h>

#include <velquari/Lib/OwningDataList.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

// Switching between queued and blocking processing while frames flow: the output keeps the
// input's order, and a slot on the output may stop the streams whichever thread it runs on.
namespace Velquari::US::Testing
{
	namespace
	{
		using Velquari::Testing::AddOffsetAlgorithm;
		using Velquari::Testing::LogCapture;
		using Velquari::Testing::StreamTestFactory;
		using Executor = SingleImageStreamAlgorithmExecutor;
		using namespace std::chrono_literals;

		/// Frame k is one 2 x 2 float image holding k; the executor's "Add Offset" adds 1000.
		TestImageStream::FrameGenerator frameNumbers()
		{
			return [](std::uint64_t frame) {
				auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 2, 2));
				for (std::size_t i = 0; i < image->size(); ++i)
					image->pointer()[i] = float(frame);
				auto set = std::make_shared<SharedImageSet>();
				set->setKind(2);
				set->setModality(4);
				set->add(std::make_shared<SharedImage>(std::move(image)));
				return set;
			};
		}

		float firstSample(const SharedImage& image) { return static_cast<const float*>(image.mem().data())[0]; }

		/// The frame number an "Add Offset" result or input image holds.
		std::uint64_t frameOf(const SharedImage& image, float offset)
		{
			return std::uint64_t(firstSample(image) - offset);
		}

		/// The device time stamps of the frames a stream emits, with the threads they came on.
		class Emitted
		{
		public:
			explicit Emitted(Stream& stream)
			{
				m_connection = stream.dataSignal.connect([this](std::shared_ptr<const StreamData> data) {
					std::lock_guard<std::mutex> lock(m_mutex);
					m_frames.push_back(data->timestampDevice());
					m_threads.push_back(std::this_thread::get_id());
				});
			}
			~Emitted() { m_connection->disconnect(); }
			std::vector<std::uint64_t> frames() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_frames;
			}
			std::vector<std::thread::id> threads() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_threads;
			}

		private:
			mutable std::mutex m_mutex;
			std::vector<std::uint64_t> m_frames;
			std::vector<std::thread::id> m_threads;
			SignalConnectionPtr m_connection;
		};

		class StreamExecutorModeSwitchTest : public ::testing::Test
		{
		protected:
			StreamExecutorModeSwitchTest() { FactoryRegistry::instance().addAlgorithmFactory(&testAlgorithms); }
			~StreamExecutorModeSwitchTest() override
			{
				FactoryRegistry::instance().removeAlgorithmFactory(&testAlgorithms);
				AddOffsetAlgorithm::onProcess = nullptr;
			}

			Deadline deadline;  // a deadlock fails the run instead of hanging it
			LogCapture log;
			StreamTestFactory testAlgorithms;
		};
	}

	TEST_F(StreamExecutorModeSwitchTest, FramesQueuedBeforeTheSwitchToBlockingComeOutFirst)
	{
		TestImageStream input(frameNumbers(), 100);
		Executor executor(input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		Emitted output(*executor.outputStream());
		// The worker holds frame 0 right after creating the algorithm for it, with no lock of
		// the executor held; frame 1 waits in the queue.
		Gate gate;
		auto created = executor.algorithmCreated.connect([&] { gate.enter(); });
		input.emitFrame(0);
		gate.waitUntilEntered();
		input.emitFrame(1);
		// Blocking from now on: frame 2 must not overtake frames 0 and 1. It returns at once
		// (the worker is busy: the frame waits its turn in the queue).
		executor.forceBlocking = true;
		input.emitFrame(2);
		EXPECT_EQ(output.frames(), std::vector<std::uint64_t>{});
		gate.open();
		executor.waitUntilCompleted();
		EXPECT_EQ(output.frames(), (std::vector<std::uint64_t>{0, 1, 2}));
		created->disconnect();
		// Once the queue is drained, blocking frames are processed at once on the emitting thread.
		input.emitFrame(3);
		ASSERT_EQ(output.frames(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
		EXPECT_EQ(output.threads().back(), std::this_thread::get_id());
		// And back: queued frames follow the blocking ones.
		executor.forceBlocking = false;
		input.emitFrame(4);
		executor.waitUntilCompleted();
		EXPECT_EQ(output.frames(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
		EXPECT_NE(output.threads().back(), std::this_thread::get_id());
	}

	TEST_F(StreamExecutorModeSwitchTest, ASlotStoppingTheStreamWhileTheInputSwitchesToBlockingReturns)
	{
		Velquari::Testing::stopFromAnOutputSlotDuringASwitchToBlocking<Executor>(
		    frameNumbers(), [](Executor& executor, bool blocking) { executor.forceBlocking = blocking; });
	}

	namespace
	{
		/// One case of the stress test: an input stream at 2 kHz into an executor whose output
		/// was handed out, driven for a while by a slot on the output and by a controller thread,
		/// both acting at random, then torn down in a random order while frames still flow.
		struct StressCase
		{
			/// Frames that came out, and those out of order or with wrong samples.
			int frames = 0;
			int outOfOrder = 0;
			int damaged = 0;
			/// Actions done by the slot and by the controller thread.
			int slotActions = 0;
			int controllerActions = 0;
		};

		enum class Teardown
		{
			ExecutorFirst,
			OutputFirst,
			InputFirst
		};

		StressCase runStressCase(std::uint32_t seed)
		{
			StressCase result;
			std::mt19937 random(seed);

			auto input = std::make_unique<TestImageStream>(frameNumbers(), 2000);
			auto executor = std::make_unique<Executor>(*input, nullptr);
			executor->queueSize = 1 + int(random() % 5);
			executor->forceBlocking = random() % 2 == 0;
			executor->setStreamAlgorithmName("Add Offset");
			Stream* output = executor->outputStream();
			OwningDataList taken = executor->takeOutput();

			// The output goes away from a slot or at the end; the controller only touches it
			// while it holds this mutex, and the slot never waits for the mutex.
			std::mutex outputMutex;
			bool outputGone = false;
			std::atomic<bool> armed{true};
			std::atomic<int> slotsInFlight{0};
			std::mt19937 slotRandom(seed * 31 + 7);  // used by the slot only (its calls never overlap)
			std::uint64_t last = 0;
			bool any = false;
			SignalConnectionPtr connection = output->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
				const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
				const std::uint64_t k = data->timestampDevice();
				++result.frames;
				if (any && k <= last)
					++result.outOfOrder;
				any = true;
				last = k;
				if (!frame || frame->size() != 1 || firstSample(*frame->images()->get(0)) != float(k) + 1000.0f)
					++result.damaged;

				++slotsInFlight;
				if (armed.load())
				{
					const int action = int(slotRandom() % 100);
					++result.slotActions;
					if (action < 3)
						output->stop();
					else if (action < 6)
						input->stop();
					else if (action < 9)
						input->start();
					else if (action < 12)
						output->start();
					else if (action < 20)
						executor->forceBlocking = !executor->forceBlocking.value();
					else if (action < 24)
						executor->queueSize = 1 + int(slotRandom() % 5);
					else if (action == 24 && slotRandom() % 2 == 0)
					{
						std::unique_lock<std::mutex> lock(outputMutex, std::try_to_lock);
						if (lock.owns_lock() && !outputGone)
						{
							outputGone = true;
							taken = OwningDataList();  // this signal's last call
						}
					}
					else
						--result.slotActions;
				}
				--slotsInFlight;
			});

			std::atomic<bool> running{true};
			std::thread controller([&, seed] {
				std::mt19937 r(seed * 17 + 3);
				while (running.load())
				{
					std::this_thread::sleep_for(std::chrono::microseconds(r() % 4000));
					++result.controllerActions;
					// Mostly switches and starts, so that frames flow most of the time.
					switch (r() % 12)
					{
						case 0:
						case 1:
						case 2:
						case 3: executor->forceBlocking = !executor->forceBlocking.value(); break;
						case 4: executor->queueSize = 1 + int(r() % 5); break;
						case 5: input->stop(); break;
						case 6:
						case 7: input->start(); break;
						case 8: input->stopAsync(); break;
						default:
						{
							std::lock_guard<std::mutex> lock(outputMutex);
							if (outputGone)
								break;
							if (r() % 3)
								output->start();
							else
								output->stop();
						}
					}
				}
			});

			EXPECT_TRUE(input->open());
			{
				std::lock_guard<std::mutex> lock(outputMutex);
				EXPECT_TRUE(output->open() && output->start());
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 150));
			running = false;
			controller.join();
			// The slot stops acting; the frames keep coming while everything is torn down.
			armed = false;
			while (slotsInFlight.load() != 0)
				std::this_thread::yield();
			input->start();
			const auto destroyOutput = [&] {
				std::lock_guard<std::mutex> lock(outputMutex);
				if (!outputGone)
				{
					connection->disconnect();
					taken = OwningDataList();
					outputGone = true;
				}
			};
			switch (Teardown(random() % 3))
			{
				case Teardown::ExecutorFirst:
					executor.reset();
					destroyOutput();
					input.reset();
					break;
				case Teardown::OutputFirst:
					destroyOutput();
					input.reset();
					executor.reset();
					break;
				case Teardown::InputFirst:
					input.reset();
					executor.reset();
					destroyOutput();
					break;
			}
			return result;
		}
	}

	// Random switches of the mode and the queue size, stops and starts of both streams from a slot
	// on the output (on whichever thread it runs) and from another thread, the output destroyed
	// from its slot, and every order of destruction while frames flow: no case may deadlock, and
	// every frame that comes out is whole and later than the one before.
	TEST_F(StreamExecutorModeSwitchTest, StressRandomSwitchesStopsStartsAndDestructions)
	{
		constexpr int kCases = 40;
		AddOffsetAlgorithm::onProcess = [](const SharedImage& image, float) {
			// Irregular processing times of up to 0.4 ms, so that the queue fills and drains.
			std::this_thread::sleep_for(std::chrono::microseconds((frameOf(image, 0) * 7919) % 400));
		};
		int frames = 0;
		int slotActions = 0;
		int controllerActions = 0;
		for (int c = 0; c < kCases; ++c)
		{
			SCOPED_TRACE("case " + std::to_string(c));
			const Deadline deadline(30s, "stress case " + std::to_string(c));
			const StressCase result = runStressCase(std::uint32_t(1000 + c));
			EXPECT_EQ(result.outOfOrder, 0);
			EXPECT_EQ(result.damaged, 0);
			frames += result.frames;
			slotActions += result.slotActions;
			controllerActions += result.controllerActions;
		}
		EXPECT_GT(frames, 0);
		RecordProperty("cases", kCases);
		RecordProperty("frames", frames);
		RecordProperty("slotActions", slotActions);
		RecordProperty("controllerActions", controllerActions);
	}
}
