/*
 * Exercises a queue that hands timestamped int payloads to a consumer on one worker thread. Most
 * tests hold item 1 inside the consumer with a Gate, so the worker is busy, then push more items.
 * They check which completion futures are released at once (dropped items) and which values the
 * Recorder holds once the gate opens. The fixture's recorder, gate and completion map are shared
 * by the test body, startBusy and the hook that runs on the worker, so a test sets the hook before
 * it pushes item 1. Later tests cover capacity changes, stop, waitUntilEmpty, a throwing consumer,
 * stop and destruction from the worker itself, and handing GL textures over with a fence.
 */
#include "StreamTestHelpers.h"
#include "plugin/BackgroundThreadQueue.h"
#include "support/LogCapture.h"

#include <velquari/GL/Image.h>
#include <velquari/GL/SyncObject.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace Velquari;
using namespace Velquari::US::Testing;
using Velquari::Testing::LogCapture;

namespace
{
	using Queue = BackgroundThreadQueue<int>;

	// Gives device time stamp v, arrival time stamp 2v and a payload holding v; item(3), for
	// example, gives {3, 6, 3}. Recorder::process checks this relation, so an item handed over
	// with another item's time stamps fails.
	TimestampedPayload<int> item(int value)
	{
		return {std::uint64_t(value), std::uint64_t(value) * 2, std::make_shared<int>(value)};
	}

	/// Records the values it processes; `hook` runs first (on the worker).
	class Recorder : public BackgroundThreadConsumer<int>
	{
	public:
		// Runs on the worker. The hook runs before the checks and the recording, so a hook that
		// blocks keeps the item unrecorded until it is released, and a hook that throws leaves
		// nothing recorded for that item.
		void process(TimestampedPayload<int> item) override
		{
			if (hook)
				hook(*item.payload);
			EXPECT_EQ(item.timestampDevice, std::uint64_t(*item.payload));
			EXPECT_EQ(item.timestampArrival, std::uint64_t(*item.payload) * 2);
			// The worker appends here while the test thread may read through values(), which is
			// why both sides take the lock.
			std::lock_guard<std::mutex> lock(m_mutex);
			m_values.push_back(*item.payload);
		}
		std::vector<int> values() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_values;
		}

		// Set by the test thread before the item it acts on is pushed; the worker then reads it
		// without the lock.
		std::function<void(int)> hook;

	private:
		mutable std::mutex m_mutex;
		std::vector<int> m_values;
	};

	// Polls without blocking. valid() is checked first because waiting on a future with no shared
	// state is undefined, so a future that push never filled counts as not ready.
	bool isReady(const std::shared_future<void>& f)
	{
		return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
	}

	class BackgroundThreadQueueTest : public ::testing::Test
	{
	protected:
		/// Starts `queue` with item 1 held in process until `gate.open()`.
		void startBusy(Queue& queue)
		{
			// Only item 1 enters the gate, so the worker blocks inside process with it.
			// waitUntilEntered returns once the worker is there, so every later push meets a busy
			// worker.
			recorder.hook = [this](int v) {
				if (v == 1)
					gate.enter();
			};
			queue.start(false);
			ASSERT_TRUE(queue.push(item(1), &completion[1]));
			gate.waitUntilEntered();
		}

		Deadline deadline;  // first: guards the destruction of everything below
		LogCapture log;     // before the worker threads, which log
		Recorder recorder;
		Gate gate;
		// Keyed by item value. std::map keeps element addresses stable, so &completion[v] can be
		// handed to push while further entries are added.
		std::map<int, std::shared_future<void>> completion;
	};
}

TEST_F(BackgroundThreadQueueTest, WhileBusyOnlyTheNewestItemsAreKept)
{
	struct Case
	{
		int capacity;
		int lastPushed;
		std::vector<int> processed;
	};
	// Each case gives the capacity, the last of the items 2..lastPushed pushed while item 1 is in
	// process, and the values processed. With capacity 2 and items 2 to 5, only the newest two (4
	// and 5) stay waiting, so 2 and 3 are released at once. Capacities 0 and -2 act as 1.
	for (const Case& c : std::vector<Case>{{1, 4, {1, 4}}, {2, 5, {1, 4, 5}}, {3, 3, {1, 2, 3}}, {0, 3, {1, 3}}, {-2, 3, {1, 3}}})
	{
		SCOPED_TRACE("capacity " + std::to_string(c.capacity));
		Recorder local;
		Gate localGate;
		local.hook = [&](int v) {
			if (v == 1)
				localGate.enter();
		};
		Queue queue(&local, c.capacity);
		// The capacity is clamped to at least 1.
		EXPECT_EQ(queue.capacity(), std::max(1, c.capacity));
		queue.start(false);
		std::map<int, std::shared_future<void>> done;
		ASSERT_TRUE(queue.push(item(1), &done[1]));
		localGate.waitUntilEntered();
		for (int v = 2; v <= c.lastPushed; ++v)
			ASSERT_TRUE(queue.push(item(v), &done[v]));
		// Dropped items are released at once, before the worker is free again.
		for (int v = 2; v <= c.lastPushed; ++v)
		{
			const bool kept = std::find(c.processed.begin(), c.processed.end(), v) != c.processed.end();
			// A kept item still waits behind item 1, so its future is not ready yet; a dropped
			// item's future already is.
			EXPECT_EQ(isReady(done[v]), !kept) << "item " << v;
		}
		localGate.open();
		queue.waitUntilEmpty();
		EXPECT_EQ(local.values(), c.processed);
		for (auto& [v, f] : done)
			EXPECT_TRUE(isReady(f)) << "item " << v;
	}
}

TEST_F(BackgroundThreadQueueTest, AnIdleWorkersWaitingItemIsDroppedForANewerOne)
{
	Queue queue(&recorder, 1);
	ASSERT_TRUE(queue.push(item(1), &completion[1]));  // not started yet: the worker has not taken it
	// Capacity 1 with nothing in process: the newer item replaces item 1 in the waiting slot, and
	// item 1's future is released.
	ASSERT_TRUE(queue.push(item(2), &completion[2]));
	EXPECT_TRUE(isReady(completion[1]));
	EXPECT_FALSE(isReady(completion[2]));
	queue.start(false);
	queue.waitUntilEmpty();
	EXPECT_EQ(recorder.values(), (std::vector<int>{2}));
	EXPECT_TRUE(isReady(completion[2]));
}

TEST_F(BackgroundThreadQueueTest, EmptyPayloadsAreRefused)
{
	Queue queue(&recorder, 2);
	std::shared_future<void> f;
	// A default-constructed payload has no payload object. It is refused, its future is left
	// without shared state, and nothing is queued.
	EXPECT_FALSE(queue.push(TimestampedPayload<int>{}, &f));
	EXPECT_FALSE(f.valid());
	EXPECT_EQ(queue.waiting(), 0u);
}

TEST_F(BackgroundThreadQueueTest, PushIfBehindQueuesOnlyBehindOtherItems)
{
	// Not started, or idle with nothing waiting: nothing is ahead, the caller keeps the item.
	Queue queue(&recorder, 2);
	TimestampedPayload<int> mine = item(7);
	// pushIfBehind returns false and leaves the item with the caller when nothing is ahead of it.
	// A true result means the queue took the item and nulled the caller's pointer.
	EXPECT_FALSE(queue.pushIfBehind(mine));
	queue.start(false);
	EXPECT_FALSE(queue.pushIfBehind(mine));
	ASSERT_NE(mine.payload, nullptr);
	EXPECT_EQ(queue.waiting(), 0u);

	// Busy: queued behind the item in process and the waiting ones, dropping the oldest as a push does.
	recorder.hook = [this](int v) {
		if (v == 1)
			gate.enter();
	};
	ASSERT_TRUE(queue.push(item(1), &completion[1]));
	gate.waitUntilEntered();
	// Capacity 2 with item 1 in process: item 4 pushes out item 2, which leaves 3 and 4 waiting.
	for (int v : {2, 3, 4})
	{
		TimestampedPayload<int> next = item(v);
		EXPECT_TRUE(queue.pushIfBehind(next)) << "item " << v;
		EXPECT_EQ(next.payload, nullptr) << "item " << v;
	}
	EXPECT_EQ(queue.waiting(), 2u);
	gate.open();
	queue.waitUntilEmpty();
	EXPECT_EQ(recorder.values(), (std::vector<int>{1, 3, 4}));
	EXPECT_FALSE(queue.pushIfBehind(mine));  // idle again

	// Stopped: nothing runs any more, the caller keeps the item.
	queue.stop();
	EXPECT_FALSE(queue.pushIfBehind(mine));
	EXPECT_NE(mine.payload, nullptr);
}

TEST_F(BackgroundThreadQueueTest, PushIfBehindDuringAStopDropsTheItem)
{
	Queue queue(&recorder, 2);
	startBusy(queue);
	std::thread stopper([&] { queue.stop(); });
	// The first refused push shows that the stop has begun while the worker still holds item 1, so
	// the stopper is blocked waiting for it.
	ASSERT_TRUE(waitFor([&] { return queue.push(item(9)) == false; }));  // the stop is pending
	// The worker still finishes item 1: the caller must not process the item itself.
	TimestampedPayload<int> late = item(2);
	// The item is taken and dropped: the call returns true, yet item 2 is never processed and the
	// values stay {1}.
	EXPECT_TRUE(queue.pushIfBehind(late));
	gate.open();
	stopper.join();
	EXPECT_EQ(recorder.values(), (std::vector<int>{1}));
}

TEST_F(BackgroundThreadQueueTest, CapacityChanges)
{
	Queue queue(&recorder, 3);
	startBusy(queue);
	ASSERT_TRUE(queue.push(item(2), &completion[2]));
	ASSERT_TRUE(queue.push(item(3), &completion[3]));
	queue.setCapacity(3);  // unchanged
	queue.setCapacity(5);  // larger: all kept
	EXPECT_EQ(queue.waiting(), 2u);
	queue.setCapacity(1);  // the item in process counts: nothing more after it
	EXPECT_EQ(queue.capacity(), 1);
	EXPECT_EQ(queue.waiting(), 0u);
	EXPECT_TRUE(isReady(completion[2]));
	EXPECT_TRUE(isReady(completion[3]));
	gate.open();
	queue.waitUntilEmpty();
	EXPECT_EQ(recorder.values(), (std::vector<int>{1}));
	// A negative capacity is clamped to 1, as in the constructor.
	queue.setCapacity(-4);
	EXPECT_EQ(queue.capacity(), 1);
}

TEST_F(BackgroundThreadQueueTest, StopFinishesTheItemInProcessAndReleasesTheRest)
{
	Queue queue(&recorder, 3);
	startBusy(queue);
	ASSERT_TRUE(queue.push(item(2), &completion[2]));
	std::atomic<bool> stopped{false};
	std::thread stopper([&] {
		queue.stop();
		stopped = true;
	});
	// Gives the stopper time to return if it did not wait; it must still be blocked on item 1.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(stopped.load());  // waits for item 1
	gate.open();
	stopper.join();
	EXPECT_EQ(recorder.values(), (std::vector<int>{1}));
	EXPECT_TRUE(isReady(completion[1]));
	EXPECT_TRUE(isReady(completion[2]));  // discarded, its waiter released
	EXPECT_FALSE(queue.push(item(3)));
	queue.stop();  // a second stop does nothing
	queue.waitUntilEmpty();
	// Logged by stop while it waits for the worker.
	EXPECT_TRUE(log.contains(Log::Trace, "", "BackgroundThreadQueue waiting for processing thread to finish."));
}

TEST_F(BackgroundThreadQueueTest, WaitUntilEmptyReturnsOnceTheItemInProcessIsDone)
{
	Queue queue(&recorder, 2);
	queue.waitUntilEmpty();  // empty: at once
	startBusy(queue);
	std::atomic<bool> returned{false};
	std::thread waiter([&] {
		queue.waitUntilEmpty();
		returned = true;
		// Returning means item 1 was already recorded.
		EXPECT_EQ(recorder.values().size(), 1u);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(returned.load());
	gate.open();
	waiter.join();
}

TEST_F(BackgroundThreadQueueTest, WaitUntilEmptyNeverWaitsForItemsNobodyWillProcess)
{
	Queue notStarted(&recorder, 2);
	ASSERT_TRUE(notStarted.push(item(1)));
	// The queue was never started, so the call returns although item 1 still waits: no worker will
	// take it.
	notStarted.waitUntilEmpty();

	Queue failing(&recorder, 3);
	recorder.hook = [](int v) {
		if (v == 1)
			throw std::runtime_error("bad frame");
	};
	failing.start(false);
	ASSERT_TRUE(failing.push(item(1)));
	// The worker died on item 1, so nothing is left to wait for.
	failing.waitUntilEmpty();
	EXPECT_TRUE(failing.hasFailed());
}

TEST_F(BackgroundThreadQueueTest, AnExceptionEndsTheWorkerAndReleasesEveryWaiter)
{
	struct Case
	{
		std::function<void()> thrower;
		std::string message;
	};
	// A std::exception's what() is appended to the logged message; any other thrown value gets the
	// plain message.
	const std::vector<Case> cases = {
	    {[] { throw std::runtime_error("bad frame"); },
	     "An unexpected exception occurred while running the processing thread: bad frame"},
	    {[] { throw 42; }, "An unexpected exception occurred while running the processing thread."}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.message);
		Recorder local;
		Gate localGate;
		local.hook = [&](int v) {
			if (v == 1)
			{
				localGate.enter();
				// Thrown after entering the gate, so item 2 is pushed while item 1 is still in
				// process.
				c.thrower();
			}
		};
		Queue queue(&local, 3);
		queue.start(false);
		std::map<int, std::shared_future<void>> done;
		ASSERT_TRUE(queue.push(item(1), &done[1]));
		localGate.waitUntilEntered();
		ASSERT_TRUE(queue.push(item(2), &done[2]));
		localGate.open();
		queue.waitUntilEmpty();
		EXPECT_TRUE(queue.hasFailed());
		EXPECT_TRUE(log.contains(Log::Error, "BackgroundThreadQueue", c.message));
		EXPECT_TRUE(isReady(done[1]));
		EXPECT_TRUE(isReady(done[2]));
		// A dead worker takes nothing more: pushes are refused rather than left waiting forever.
		EXPECT_FALSE(queue.push(item(3)));
		// The hook throws before Recorder records anything, so neither item is recorded.
		EXPECT_TRUE(local.values().empty());
	}
}

TEST_F(BackgroundThreadQueueTest, StopFromTheWorkerItselfDoesNotJoin)
{
	Queue queue(&recorder, 3);
	std::promise<bool> threw;
	recorder.hook = [&](int v) {
		if (v != 1)
			return;
		try
		{
			// Called on the worker itself, where joining its own thread would throw; the promise
			// reports whether anything threw.
			queue.stop();
			threw.set_value(false);
		}
		catch (...)
		{
			threw.set_value(true);
		}
	};
	queue.start(false);
	ASSERT_TRUE(queue.push(item(1)));
	EXPECT_FALSE(threw.get_future().get());
	queue.stop();  // joins the worker, which ends after item 1
	EXPECT_FALSE(queue.push(item(2)));
	EXPECT_EQ(recorder.values(), (std::vector<int>{1}));
}

TEST_F(BackgroundThreadQueueTest, DestroyedFromItsOwnWorkerLetsTheWorkerEndAlone)
{
	auto queue = std::make_unique<Queue>(&recorder, 3);
	std::promise<void> pushReturned;
	recorder.hook = [&, pushed = pushReturned.get_future().share()](int v) {
		if (v != 1)
			return;
		pushed.wait();  // nobody may be inside the queue when it goes
		// Destroys the queue from inside process; the completion future is still expected to
		// become ready.
		queue.reset();
	};
	queue->start(false);
	std::shared_future<void> done;
	ASSERT_TRUE(queue->push(item(1), &done));
	pushReturned.set_value();
	// The future's shared state outlives the queue, so the test thread can still wait on it.
	EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
	EXPECT_EQ(recorder.values(), (std::vector<int>{1}));
}

TEST_F(BackgroundThreadQueueTest, WorkerHasItsOwnGlContextWhenAsked)
{
	if (const std::string reason = glUnavailable(); !reason.empty())
		GTEST_SKIP() << reason;
	for (const bool withContext : {true, false})
	{
		Recorder local;
		std::promise<std::pair<bool, std::thread::id>> seen;
		// Set only once: the queue gets one item, and a second set_value on the same promise would
		// throw.
		local.hook = [&](int) { seen.set_value({GL::ContextManager::hasCurrent(), std::this_thread::get_id()}); };
		Queue queue(&local, 1);
		queue.start(withContext);
		ASSERT_TRUE(queue.push(item(1)));
		const auto [hasContext, thread] = seen.get_future().get();
		EXPECT_EQ(hasContext, withContext);
		EXPECT_NE(thread, std::this_thread::get_id());
	}
}

namespace
{
	/// A texture written by the producer and the fence set after the write.
	struct GlFrame
	{
		int frame = 0;
		std::shared_ptr<GL::Image> image;
		// Created after the upload; the consumer waits on it before it reads the texture.
		std::optional<GL::SyncObject> sync;
	};

	std::unique_ptr<MemImage> pattern(int frame)
	{
		auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 64, 32));
		for (std::size_t i = 0; i < image->size(); ++i)
			image->pointer()[i] = float(frame * 100000 + int(i));
		return image;
	}
}

TEST_F(BackgroundThreadQueueTest, GlImagesAreHandedOverWithAFence)
{
	if (const std::string reason = glUnavailable(); !reason.empty())
		GTEST_SKIP() << reason;
	constexpr int frames = 20;
	struct Checker : BackgroundThreadConsumer<GlFrame>
	{
		void process(TimestampedPayload<GlFrame> item) override
		{
			GlFrame& f = *item.payload;
			// Waits up to 5 s for the producer's write. A timeout, a missing context on the worker
			// or a texture that differs from its pattern marks the frame bad.
			const bool signaled = f.sync->wait(std::chrono::seconds(5));
			std::lock_guard<std::mutex> lock(mutex);
			if (!GL::ContextManager::hasCurrent() || !signaled || *f.image->download() != *pattern(f.frame))
				bad.push_back(f.frame);
			++checked;
		}
		std::mutex mutex;
		std::vector<int> bad;
		int checked = 0;
	} checker;
	// The capacity equals the frame count, so no frame is dropped and checked must reach 20.
	BackgroundThreadQueue<GlFrame> queue(&checker, frames);
	queue.start(true);
	{
		// The producer writes in its own context and fences each write.
		GL::ScopedContext producerContext;
		for (int k = 0; k < frames; ++k)
		{
			auto payload = std::make_shared<GlFrame>();
			payload->frame = k;
			payload->image = std::make_shared<GL::Image>(ImageDescriptor(PixelType::Float, 64, 32));
			payload->image->upload(*pattern(k));
			payload->sync.emplace();
			// Flushing submits the fence created in the producer's context, so the worker's wait
			// on it can complete.
			GL::flush();
			ASSERT_TRUE(queue.push({std::uint64_t(k), 0, payload}));
		}
		// Waits while the producer's context still exists.
		queue.waitUntilEmpty();
	}
	EXPECT_EQ(checker.checked, frames);
	EXPECT_TRUE(checker.bad.empty()) << "first bad frame: " << checker.bad.front();
}
