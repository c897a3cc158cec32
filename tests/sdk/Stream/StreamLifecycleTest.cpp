#include "StreamTestSupport.h"
#include "support/LogCapture.h"

#include <velquari/GL/ContextManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

using namespace Velquari;
using namespace Velquari::Testing;
using State = Stream::State;

namespace
{
	class StateRecorder
	{
	public:
		explicit StateRecorder(Stream& stream)
		{
			m_connection = stream.stateChangedSignal.connect([this](Stream::StateChange change) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_states.push_back(change.current);
			});
		}
		~StateRecorder() { m_connection->disconnect(); }
		std::vector<State> states() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_states;
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<State> m_states;
		SignalConnectionPtr m_connection;
	};
}

TEST(Stream, RunsThroughItsStatesAndEmitsWhileRunning)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	TestImageStream stream(numberedFrames(), 500);
	StateRecorder states(stream);
	FrameRecorder frames(stream);
	EXPECT_EQ(stream.dataType(), Data::Type::Stream);
	EXPECT_EQ(stream.currentState(), State::Closed);
	EXPECT_FALSE(stream.start());  // a closed stream does not start
	EXPECT_TRUE(stream.open());
	EXPECT_TRUE(stream.start());
	EXPECT_EQ(int(stream.currentState()), 4);
	EXPECT_TRUE(waitFor([&] { return frames.count() >= 3; }));
	EXPECT_TRUE(stream.stop());
	const std::size_t afterStop = frames.count();
	EXPECT_EQ(stream.currentState(), State::Open);
	EXPECT_TRUE(stream.close());
	EXPECT_EQ(stream.currentState(), State::Closed);
	EXPECT_EQ(frames.count(), afterStop);
	EXPECT_EQ(states.states(), (std::vector<State>{State::Open, State::Starting, State::Running, State::Stopping,
	                                               State::Open, State::Closed}));
	// Frames arrive in order on the stream's own worker thread.
	const auto recorded = frames.frames();
	for (std::size_t i = 0; i < recorded.size(); ++i)
	{
		EXPECT_EQ(recorded[i].data->timestampDevice(), i);
		EXPECT_NE(recorded[i].thread, std::this_thread::get_id());
	}
}

TEST(Stream, CallsDoWorkNoEarlierThanItsDueTime)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	TestImageStream stream(numberedFrames(), 100);  // every 10 ms
	stream.setMaxFrames(6);
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.open() && stream.start());
	ASSERT_TRUE(waitFor([&] { return frames.count() == 6; }));
	const auto recorded = frames.frames();
	for (std::size_t i = 1; i < recorded.size(); ++i)
		EXPECT_GE(recorded[i].data->timestampArrival() - recorded[i - 1].data->timestampArrival(), 9'500'000u)
		    << "frame " << i;
	// Past the last frame the worker waits without calling doWork in a loop.
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(frames.count(), 6u);
	EXPECT_TRUE(stream.isRunning());
}

TEST(Stream, StopFromASlotOnTheWorkerDoesNotJoinItself)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	TestImageStream stream(numberedFrames(), 1000);
	std::atomic<bool> stopAnswered{false};
	auto connection = stream.dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
		if (data->timestampDevice() == 2)
			stopAnswered = stream.stop();
	});
	ASSERT_TRUE(stream.open() && stream.start());
	EXPECT_TRUE(waitFor([&] { return stream.currentState() == State::Open; }));
	EXPECT_TRUE(stopAnswered.load());
	EXPECT_EQ(stream.framesEmitted(), 3u);
	// The stream can be started again afterwards.
	EXPECT_TRUE(stream.start());
	EXPECT_TRUE(waitFor([&] { return stream.framesEmitted() > 3; }));
	connection->disconnect();
	EXPECT_TRUE(stream.close());
}

// Another thread stops the stream and joins its worker; meanwhile a slot on the worker stops,
// starts and stops the same stream. The worker must know itself while it is being joined.
TEST(Stream, TheWorkerStoppingItsStreamWhileAnotherThreadJoinsItIsNotHeldUp)
{
	const Deadline deadline(std::chrono::seconds(30), "a worker stopping its stream while it is joined");
	TestImageStream stream(numberedFrames(), 1000);
	std::promise<void> inSlot;
	std::shared_future<void> joinerStarted;
	std::promise<void> joinerStarting;
	joinerStarted = joinerStarting.get_future().share();
	std::atomic<int> answers{0};
	auto connection = stream.dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
		if (data->timestampDevice() != 1)
			return;
		inSlot.set_value();
		joinerStarted.wait();
		// The other thread is inside stop() by now, waiting for this thread.
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		answers += stream.stop();
		answers += stream.start();  // the worker's own start only reports the state
		stream.stopAsync();
	});
	ASSERT_TRUE(stream.open() && stream.start());
	inSlot.get_future().wait();
	std::thread joiner([&] {
		joinerStarting.set_value();
		EXPECT_TRUE(stream.stop());
	});
	joiner.join();
	EXPECT_EQ(stream.currentState(), State::Open);
	EXPECT_EQ(answers.load(), 2);  // stop: true; start: still running
	EXPECT_EQ(stream.framesEmitted(), 2u);
	// Started again, the new worker is itself and the old one's id is forgotten.
	EXPECT_TRUE(stream.start());
	EXPECT_TRUE(waitFor([&] { return stream.framesEmitted() > 2; }));
	connection->disconnect();
	EXPECT_TRUE(stream.close());
}

TEST(Stream, CloseFromTheWorkerIsRefused)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	LogCapture log;
	TestImageStream stream(numberedFrames(), 1000);
	std::promise<bool> answer;
	auto connection = stream.dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
		if (data->timestampDevice() == 0)
			answer.set_value(stream.close());
	});
	ASSERT_TRUE(stream.open() && stream.start());
	EXPECT_FALSE(answer.get_future().get());
	connection->disconnect();
	EXPECT_TRUE(stream.close());
	EXPECT_TRUE(log.contains(Log::Error, "Stream", "Stream 'Test Image Stream' cannot be closed from its own worker thread"));
}

TEST(Stream, AnExceptionInDoWorkEndsTheWorkerWithAMessage)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	LogCapture log;
	TestImageStream stream(
	    [](std::uint64_t frame) -> std::shared_ptr<SharedImageSet> {
		    if (frame == 2)
			    throw std::runtime_error("no more frames");
		    return numberedFrames()(frame);
	    },
	    1000);
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.open() && stream.start());
	EXPECT_TRUE(waitFor([&] { return stream.currentState() == State::Open; }));
	EXPECT_EQ(frames.count(), 2u);
	EXPECT_TRUE(log.contains(Log::Error, "Stream", "Stream 'Test Image Stream': doWork failed: no more frames"));
	EXPECT_TRUE(stream.close());
}

TEST(Stream, PausedStreamsDoNoWork)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	TestImageStream stream(numberedFrames(), 1000);
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.open() && stream.start());
	ASSERT_TRUE(waitFor([&] { return frames.count() >= 2; }));
	ASSERT_TRUE(stream.pause());
	EXPECT_EQ(stream.currentState(), State::Paused);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a doWork in progress ends
	const std::size_t paused = frames.count();
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(frames.count(), paused);
	ASSERT_TRUE(stream.resume());
	EXPECT_TRUE(waitFor([&] { return frames.count() > paused; }));
	EXPECT_TRUE(stream.close());
}

namespace
{
	/// A stream whose start waits for the test.
	class SlowStartStream : public ImageStream
	{
	public:
		~SlowStartStream() override { close(); }
		std::promise<void> release;
		std::atomic<std::thread::id> startThread{};

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override
		{
			startThread = std::this_thread::get_id();
			release.get_future().wait();
			return true;
		}
		bool stopImpl() override
		{
			++stops;
			return true;
		}
		WorkContinuation doWork() override { return WorkContinuation::none(); }

	public:
		std::atomic<int> stops{0};
	};

	/// The same without a worker.
	class SlowStartStreamOnCaller : public SlowStartStream
	{
	public:
		ThreadingMode threadingMode() const override { return ThreadingMode::Caller; }
	};
}

TEST(Stream, WithoutAWorkerAStopDuringTheStartIsCarriedOutByTheStart)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	SlowStartStreamOnCaller stream;
	ASSERT_TRUE(stream.open());
	std::promise<bool> started;
	std::thread starter([&] { started.set_value(stream.start()); });
	const std::thread::id starterId = starter.get_id();
	ASSERT_TRUE(waitFor([&] { return stream.currentState() == State::Starting; }));
	EXPECT_TRUE(stream.stop());  // returns without waiting for the start
	EXPECT_EQ(stream.stops.load(), 0);
	stream.release.set_value();
	EXPECT_TRUE(started.get_future().get());
	starter.join();
	EXPECT_EQ(stream.currentState(), State::Open);
	EXPECT_EQ(stream.stops.load(), 1);
	EXPECT_EQ(stream.startThread.load(), starterId);  // on the thread that started it
	EXPECT_TRUE(stream.close());
}

TEST(Stream, StartAsyncDoesNotWaitForStartImpl)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	SlowStartStream stream;
	ASSERT_TRUE(stream.open());
	EXPECT_TRUE(stream.startAsync());
	EXPECT_EQ(stream.currentState(), State::Starting);
	EXPECT_TRUE(stream.startAsync());  // already starting: no second worker
	stream.release.set_value();
	EXPECT_TRUE(waitFor([&] { return stream.isRunning(); }));
	EXPECT_NE(stream.startThread.load(), std::this_thread::get_id());
	stream.stopAsync();
	EXPECT_TRUE(waitFor([&] { return stream.currentState() == State::Open; }));
	EXPECT_TRUE(stream.close());
}

TEST(Stream, WorkerHasItsOwnGlContextWhenRequired)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	try
	{
		GL::ContextManager::get();
	}
	catch (const std::exception& e)
	{
		GTEST_SKIP() << "no OpenGL here: " << e.what();
	}
	TestImageStream stream(numberedFrames(2), 500);
	stream.setUploadToGl(true);
	std::promise<std::pair<bool, bool>> seen;
	std::atomic<bool> once{false};
	auto connection = stream.dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
		if (once.exchange(true))
			return;
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		seen.set_value({GL::ContextManager::hasCurrent(), frame && frame->containsGlImage()});
	});
	ASSERT_TRUE(stream.open() && stream.start());
	const auto [hasContext, glImages] = seen.get_future().get();
	EXPECT_TRUE(hasContext);
	EXPECT_TRUE(glImages);
	EXPECT_FALSE(GL::ContextManager::hasCurrent());  // the test thread has none of its own
	connection->disconnect();
	EXPECT_TRUE(stream.close());
}

TEST(Stream, DestructionIsAnnounced)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	int announced = 0;
	SignalConnectionPtr connection;
	{
		TestImageStream stream(numberedFrames(), 100);
		connection = stream.destroyedSignal.connect([&] { ++announced; });
		ASSERT_TRUE(stream.open() && stream.start());
	}
	EXPECT_EQ(announced, 1);
	EXPECT_FALSE(connection->isConnected());
}
