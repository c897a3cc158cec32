/*
 * Tests StreamAlgorithmExecutor, which wraps an input stream, runs a named per-image algorithm on
 * each frame and emits the results on its own output stream. Frames go from
 * TestImageStream::emitFrame to a worker through a queue that keeps only the newest frames, or run
 * on the emitting thread when blocking is set. FrameRecorder collects what the output emits, and
 * waitUntilIdle is the sync point before checking. The "Add Offset" test algorithm adds 1000 to
 * each sample and has static hooks that the fixture clears after every test.
 */
#include "StreamTestSupport.h"
#include "support/ExecutorSlotActions.h"
#include "support/LogCapture.h"
#include "support/StreamTestAlgorithms.h"

#include <velquari/Stream/StreamAlgorithmExecutor.h>

#include <gtest/gtest.h>

#include <future>

using namespace Velquari;
using namespace Velquari::Testing;

namespace
{
	class StreamAlgorithmExecutorTest : public ::testing::Test
	{
	protected:
		// The hooks are static and capture locals of one test, so clearing them keeps a later test
		// from calling into a destroyed frame.
		void TearDown() override
		{
			AddOffsetAlgorithm::onProcess = nullptr;
			AddOffsetAlgorithm::onComponents = nullptr;
		}

		Deadline deadline;  // first: guards the destruction of everything below
		LogCapture log;  // before any thread that logs
		StreamTestFactory factory;
	};
}

TEST_F(StreamAlgorithmExecutorTest, ForStreamPreparesTheWrapping)
{
	TestImageStream input(numberedFrames(), 100);
	auto executor = StreamAlgorithmExecutor::forStream(input, "Add Offset");
	// Defaults from forStream: queued rather than blocking, room for one waiting frame, and no
	// algorithm created until a frame arrives.
	EXPECT_FALSE(executor->blocking.value());
	EXPECT_EQ(executor->queueSize.value(), 1);
	EXPECT_EQ(executor->streamAlgorithmName(), "Add Offset");
	EXPECT_EQ(executor->streamAlgorithm(), nullptr);
	EXPECT_EQ(executor->inputStream(), &input);
	ASSERT_NE(executor->outputStream(), nullptr);
	EXPECT_EQ(executor->outputStream()->kind(), 6);
	// compute succeeds once a name is set, before any frame has been processed.
	executor->compute();
	EXPECT_EQ(executor->status(), Algorithm::Success);
}

TEST_F(StreamAlgorithmExecutorTest, ProcessesEveryImageOfEachFrameOnItsWorker)
{
	TestImageStream input(numberedFrames(3, 2), 100);
	StreamAlgorithmExecutor executor(input, nullptr);
	executor.setStreamAlgorithmName("Add Offset");
	// With the default queue size of one, frames emitted faster than the worker runs would be
	// dropped; 100 keeps all four.
	executor.queueSize = 100;
	FrameRecorder output(*executor.outputStream());
	for (std::uint64_t k = 0; k < 4; ++k)
		input.emitFrame(k);
	executor.waitUntilIdle();

	const auto frames = output.frames();
	ASSERT_EQ(frames.size(), 4u);
	auto* algorithm = dynamic_cast<AddOffsetAlgorithm*>(executor.streamAlgorithm());
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(AddOffsetAlgorithm::instances.load(), 1);  // created once, for the first frame
	EXPECT_NE(algorithm->constructorThread, std::this_thread::get_id());
	EXPECT_TRUE(algorithm->isSequentialMode());
	for (std::uint64_t k = 0; k < 4; ++k)
	{
		const auto& data = *frames[k].data;
		EXPECT_EQ(data.timestampDevice(), k);
		EXPECT_NE(frames[k].thread, std::this_thread::get_id());
		ASSERT_EQ(data.size(), 3);
		EXPECT_EQ(data.images()->kind(), 3);  // three 2-D images
		EXPECT_EQ(data.images()->modality(), 4);
		// Frame 2 image 1 holds 21, so its result sample is 1021.
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(firstSample(*data.images()->get(i)), float(k * 10 + std::uint64_t(i)) + 1000.0f);
	}
	// The output kind changes from 6 before any frame to 5 after 2-D results, and modality 4
	// passes through from the input.
	EXPECT_EQ(executor.outputStream()->kind(), 5);
	EXPECT_EQ(executor.outputStream()->modality(), 4);
}

TEST_F(StreamAlgorithmExecutorTest, OutputKindFollowsTheResultImages)
{
	// The test algorithm keeps the shape of its input: the result's images are 2-D or 3-D like
	// the input's, whatever kind the input set claims.
	struct Case
	{
		int inputKind;
		int slices;
		int images;
		int streamKind;
	};
	// Each case gives the input set kind, slices per image, images per frame and expected stream
	// kind. One slice gives stream kind 5 and three slices give 6, whatever inputKind claims. The
	// result set's kind also depends on the image count: Case{1, 3, 2, 6} (two 3-slice images)
	// gives set kind 4, while Case{2, 1, 3, 5} gives 3.
	for (const Case& c : {Case{2, 1, 1, 5}, Case{1, 3, 1, 6}, Case{2, 1, 3, 5}, Case{1, 3, 2, 6}, Case{0, 1, 1, 5}})
	{
		SCOPED_TRACE("input kind " + std::to_string(c.inputKind) + ", slices " + std::to_string(c.slices) +
		             ", images " + std::to_string(c.images));
		// The input stream itself is kind 6 in every case, so a kind-5 output shows the kind comes
		// from the results.
		TestImageStream input(numberedFrames(c.images, c.inputKind, c.slices), 100, 6);
		StreamAlgorithmExecutor executor(input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		FrameRecorder output(*executor.outputStream());
		input.emitFrame(0);
		executor.waitUntilIdle();
		EXPECT_EQ(executor.outputStream()->kind(), c.streamKind);
		ASSERT_EQ(output.count(), 1u);
		EXPECT_EQ(output.frames()[0].data->images()->kind(), executor.outputStream()->kind() == 5 ? (c.images > 1 ? 3 : 1)
		                                                                                            : (c.images > 1 ? 4 : 2));
	}
}

TEST_F(StreamAlgorithmExecutorTest, ProcessImageGetsTheImagesOwnComponentsOnly)
{
	TestImageStream input(labelledFrames(numberedFrames(2)), 100);
	StreamAlgorithmExecutor executor(input, nullptr);
	executor.setStreamAlgorithmName("Add Offset");
	// The hook runs on the worker, so the mutex guards seen against the read below.
	std::mutex mutex;
	std::vector<std::vector<std::string>> seen;
	AddOffsetAlgorithm::onComponents = [&](const DataComponentList& components) {
		std::lock_guard<std::mutex> lock(mutex);
		seen.push_back(labels(components));
	};
	input.emitFrame(0);
	executor.waitUntilIdle();
	std::lock_guard<std::mutex> lock(mutex);
	// One call per image, each seeing only that image's label, not both.
	EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"image 0"}, {"image 1"}}));
}

TEST_F(StreamAlgorithmExecutorTest, BlockingProcessesOnTheEmittingThread)
{
	TestImageStream input(numberedFrames(), 100);
	StreamAlgorithmExecutor executor(input, nullptr);
	executor.blocking = true;
	executor.setStreamAlgorithmName("Add Offset");
	FrameRecorder output(*executor.outputStream());
	input.emitFrame(5);
	const auto frames = output.frames();  // no wait: emitted before emitFrame returned
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0].thread, std::this_thread::get_id());
	// Frame 5 image 0 holds 50, plus the offset of 1000.
	EXPECT_EQ(firstSample(*frames[0].data->images()->get(0)), 1050.0f);
}

TEST_F(StreamAlgorithmExecutorTest, UnusableNamesGiveStatusTwoWithoutEndingTheWorker)
{
	struct Case
	{
		const char* name;
		const char* message;
	};
	// Three ways to fail: a name that cannot be created, one whose creation fails for these
	// images, and one that cannot process images one at a time. Each logs its own message.
	for (const Case& c : {Case{"No Such Algorithm", "Could not create algorithm 'No Such Algorithm' for the stream's images"},
	                      Case{"Declining Algorithm", "Could not create algorithm 'Declining Algorithm' for the stream's images"},
	                      Case{"Plain Algorithm", "Algorithm 'Plain Algorithm' cannot process images one at a time"}})
	{
		SCOPED_TRACE(c.name);
		// The capture is shared by all cases, so clearing it lets each message check see only this
		// case.
		log.clear();
		TestImageStream input(numberedFrames(), 100);
		StreamAlgorithmExecutor executor(input, nullptr);
		executor.setStreamAlgorithmName(c.name);
		FrameRecorder output(*executor.outputStream());
		input.emitFrame(0);
		executor.waitUntilIdle();
		EXPECT_EQ(executor.status(), 2);
		EXPECT_TRUE(log.contains(Log::Error, "StreamAlgorithmExecutor", c.message));
		EXPECT_EQ(executor.streamAlgorithmName(), "");
		// The worker still runs: a usable name works from the next frame on.
		executor.setStreamAlgorithmName("Add Offset");
		input.emitFrame(1);
		executor.waitUntilIdle();
		// Frame 0 produced nothing, so one recorded frame means frame 1 alone reached the output.
		EXPECT_EQ(output.count(), 1u);
	}
}

TEST_F(StreamAlgorithmExecutorTest, ComputeWithoutNameFails)
{
	TestImageStream input(numberedFrames(), 100);
	StreamAlgorithmExecutor executor(input, nullptr);
	executor.compute();
	EXPECT_EQ(executor.status(), 2);
	EXPECT_TRUE(log.contains(Log::Error, "StreamAlgorithmExecutor",
	                         "An algorithm name is required to run an algorithm on the stream"));
}

TEST_F(StreamAlgorithmExecutorTest, StartingTheOutputStartsTheInput)
{
	TestImageStream input(numberedFrames(), 500);
	StreamAlgorithmExecutor executor(input, nullptr);
	executor.setStreamAlgorithmName("Add Offset");
	FrameRecorder output(*executor.outputStream());
	// Both streams are opened first since a closed stream does not start. Starting the output then
	// starts the input, and stopping it stops the input.
	ASSERT_TRUE(input.open());
	ASSERT_TRUE(executor.outputStream()->open());
	ASSERT_TRUE(executor.outputStream()->start());
	EXPECT_TRUE(input.isRunning());
	EXPECT_TRUE(waitFor([&] { return output.count() >= 3; }));
	EXPECT_TRUE(executor.outputStream()->stop());
	EXPECT_FALSE(input.isRunning());
}

TEST_F(StreamAlgorithmExecutorTest, InputDestroyedFirstIsLetGo)
{
	auto input = std::make_unique<TestImageStream>(numberedFrames(), 500);
	StreamAlgorithmExecutor executor(*input, nullptr);
	executor.setStreamAlgorithmName("Add Offset");
	ASSERT_TRUE(input->open() && input->start());
	// Two emitted frames show the executor is attached and receiving before the input is
	// destroyed.
	ASSERT_TRUE(waitFor([&] { return input->framesEmitted() >= 2; }));
	input.reset();
	EXPECT_EQ(executor.inputStream(), nullptr);
	// The output no longer reaches the gone input.
	ASSERT_TRUE(executor.outputStream()->open());
	EXPECT_TRUE(executor.outputStream()->start());
	EXPECT_TRUE(executor.outputStream()->close());
}

TEST_F(StreamAlgorithmExecutorTest, DestroyingTheTakenOutputStopsTheExecutor)
{
	TestImageStream input(numberedFrames(), 1000);
	StreamAlgorithmExecutor executor(input, nullptr);
	executor.setStreamAlgorithmName("Add Offset");
	// takeOutput hands the output stream to the caller in a one-item owning list, which then
	// decides its lifetime.
	OwningDataList output = executor.takeOutput();
	ASSERT_EQ(output.size(), 1);
	EXPECT_TRUE(executor.isOutputTaken());
	ASSERT_TRUE(input.open() && input.start());
	ASSERT_TRUE(waitFor([&] { return input.framesEmitted() >= 3; }));
	output = OwningDataList();  // the host deletes the stream
	EXPECT_EQ(executor.outputStream(), nullptr);
	// The executor has disconnected from the input's data signal, so later frames reach no slot of
	// it.
	EXPECT_EQ(input.dataSignal.connectionCount(), 0);
	EXPECT_TRUE(input.close());
}

TEST_F(StreamAlgorithmExecutorTest, QueueKeepsOnlyTheNewestFramesWhileBusy)
{
	struct Case
	{
		// In Case{2, 5, 0, {0, 4, 5}} frames 1 to 5 pass through a queue of two, leaving 4 and 5.
		// In Case{5, 4, 1, {0, 4}} the queue holds 1 to 4 and lowering it to one leaves 4.
		// Lowering to two leaves 3 and 4.
		int queueSize;
		std::uint64_t framesWhileBusy;  // frames 1 to this arrive while frame 0 is in process
		int loweredTo;                  // then "queueSize" changes to this (0: stays)
		std::vector<std::uint64_t> processed;
	};
	// A smaller queue drops the oldest waiting frames; waitUntilIdle must not wait for them.
	for (const Case& c : {Case{2, 5, 0, {0, 4, 5}}, Case{5, 4, 1, {0, 4}}, Case{5, 4, 2, {0, 3, 4}}})
	{
		SCOPED_TRACE("queue size " + std::to_string(c.queueSize) + " lowered to " + std::to_string(c.loweredTo));
		TestImageStream input(numberedFrames(), 100);
		StreamAlgorithmExecutor executor(input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		executor.queueSize = c.queueSize;
		std::promise<void> entered;
		std::promise<void> release;
		std::shared_future<void> released = release.get_future().share();
		AddOffsetAlgorithm::onProcess = [&](const SharedImage&, float value) {
			// Only image 0 of frame 0 holds 0.0f, so just that call blocks, keeping the worker
			// busy while later frames wait.
			if (value == 0.0f)
			{
				entered.set_value();
				released.wait();
			}
		};
		FrameRecorder output(*executor.outputStream());
		input.emitFrame(0);
		// Frames 1 onward are emitted only after the worker holds frame 0, so all of them must
		// wait in the queue.
		within(std::chrono::seconds(30), "the worker taking frame 0", [&] { entered.get_future().wait(); });
		for (std::uint64_t k = 1; k <= c.framesWhileBusy; ++k)
			input.emitFrame(k);
		if (c.loweredTo > 0)
			executor.queueSize = c.loweredTo;
		release.set_value();
		within(std::chrono::seconds(30), "waitUntilIdle", [&] { executor.waitUntilIdle(); });
		std::vector<std::uint64_t> processed;
		for (const auto& f : output.frames())
			processed.push_back(f.data->timestampDevice());
		EXPECT_EQ(processed, c.processed);
		// The hook captures this case's promises, so it is cleared before they go out of scope.
		AddOffsetAlgorithm::onProcess = nullptr;
	}
}

TEST_F(StreamAlgorithmExecutorTest, ASlotOnTheOutputMayStopOrDestroyEitherStream)
{
	// The lambda lets the shared helper put the executor into blocking or queued mode for each
	// run.
	actFromAnOutputSlotInEveryMode<StreamAlgorithmExecutor>(
	    numberedFrames(), [](StreamAlgorithmExecutor& executor, bool blocking) { executor.blocking = blocking; });
}

TEST_F(StreamAlgorithmExecutorTest, ASlotStoppingTheStreamWhileTheInputSwitchesToBlockingReturns)
{
	stopFromAnOutputSlotDuringASwitchToBlocking<StreamAlgorithmExecutor>(
	    numberedFrames(), [](StreamAlgorithmExecutor& executor, bool blocking) { executor.blocking = blocking; });
}
