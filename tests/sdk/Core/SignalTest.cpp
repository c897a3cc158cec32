/*
 * Tests Signal, its connections and SignalReceiver. Slots run in connection order, and each gets
 * its own copy of the arguments. A connection made during an emission is served only after the
 * outermost emission ends, and a nested emission skips slots that are already running. A slot may
 * disconnect itself or other connections, and a disconnect from another thread waits for the slot
 * it interrupts. Emissions from several threads never overlap. Blocking works for a whole signal
 * and for one connection. A throwing slot leaves the signal usable, connections outlive their
 * signal, and a receiver drops its connections when destroyed.
 */
#include <velquari/Core/Signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Velquari;

TEST(Signal, CallsSlotsInConnectionOrderWithCopies)
{
	Signal<std::shared_ptr<const int>, std::string> signal;
	std::vector<std::string> calls;
	long useCountSeen = 0;
	signal.connect([&](std::shared_ptr<const int> p, std::string s) {
		useCountSeen = p.use_count();
		calls.push_back("a" + s + std::to_string(*p));
	});
	signal.connect([&](std::shared_ptr<const int> p, std::string s) { calls.push_back("b" + s + std::to_string(*p)); });
	auto value = std::make_shared<const int>(7);
	signal.emit(value, "-");
	EXPECT_EQ(calls, (std::vector<std::string>{"a-7", "b-7"}));
	EXPECT_GE(useCountSeen, 2);  // each slot gets its own copy of the pointer
	EXPECT_EQ(signal.connectionCount(), 2);
	// A null slot is refused with a null connection rather than an entry that could not be called.
	EXPECT_EQ(signal.connect(nullptr), nullptr);
}

TEST(Signal, ConnectionMadeDuringEmissionJoinsAfterTheOutermostEmission)
{
	Signal<int> signal;
	std::vector<std::string> calls;
	bool connected = false;
	signal.connect([&](int depth) {
		calls.push_back("outer" + std::to_string(depth));
		if (!connected)
		{
			connected = true;
			signal.connect([&](int d) { calls.push_back("late" + std::to_string(d)); });
		}
	});
	signal.connect([&](int depth) {
		calls.push_back("second" + std::to_string(depth));
		if (depth == 0)
			signal.emit(1);  // nested: the late connection is not served yet
	});
	signal.emit(0);
	// In emit(0), outer0 connects "late" and second0 emits 1. That nested emission runs outer,
	// which has already returned, but skips second, which is still running. It does not reach late
	// yet, so the sequence is outer0, second0, outer1.
	EXPECT_EQ(calls, (std::vector<std::string>{"outer0", "second0", "outer1"}));
	calls.clear();
	signal.emit(2);
	EXPECT_EQ(calls, (std::vector<std::string>{"outer2", "second2", "late2"}));
}

TEST(Signal, NestedEmissionSkipsTheConnectionsBeingServed)
{
	Signal<int> signal;
	std::vector<int> first;
	std::vector<int> second;
	signal.connect([&](int v) {
		first.push_back(v);
		if (v < 3)
			signal.emit(v + 1);  // would recurse forever if this slot re-entered itself
	});
	signal.connect([&](int v) { second.push_back(v); });
	// The first slot at 0 emits 1; it is still running, so only the second slot gets 1. After that
	// the outer emission reaches the second slot with 0, giving first = {0} and second = {1, 0}.
	signal.emit(0);
	EXPECT_EQ(first, (std::vector<int>{0}));
	EXPECT_EQ(second, (std::vector<int>{1, 0}));
}

TEST(Signal, SlotMayDisconnectItselfOrOthers)
{
	Signal<> signal;
	std::vector<std::string> calls;
	SignalConnectionPtr self;
	SignalConnectionPtr third;
	self = signal.connect([&] {
		calls.push_back("self");
		// The first disconnect of a connection returns true. The third slot is disconnected before
		// its turn, so it is not called in this emission.
		EXPECT_TRUE(self->disconnect());
		EXPECT_TRUE(third->disconnect());
	});
	signal.connect([&] { calls.push_back("second"); });
	third = signal.connect([&] { calls.push_back("third"); });
	signal.emit();
	EXPECT_EQ(calls, (std::vector<std::string>{"self", "second"}));
	EXPECT_FALSE(self->isConnected());
	EXPECT_EQ(signal.connectionCount(), 1);
	calls.clear();
	signal.emit();
	EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
	// Disconnecting an already disconnected connection returns false.
	EXPECT_FALSE(self->disconnect());
}

TEST(Signal, DisconnectFromAnotherThreadWaitsForTheEmissionInProgress)
{
	Signal<> signal;
	std::promise<void> entered;
	std::promise<void> release;
	std::shared_future<void> released = release.get_future().share();
	std::atomic<bool> slotRunning{false};
	std::atomic<int> calls{0};
	// The slot reports that it has started, then blocks until the test releases it. This holds the
	// emission open while another thread disconnects.
	auto connection = signal.connect([&] {
		slotRunning = true;
		++calls;
		entered.set_value();
		released.wait();
		slotRunning = false;
	});
	std::thread emitter([&] { signal.emit(); });
	entered.get_future().wait();

	std::atomic<bool> disconnected{false};
	std::thread other([&] {
		connection->disconnect();
		// Once disconnect returns, the slot is not running any more.
		EXPECT_FALSE(slotRunning.load());
		disconnected = true;
	});
	// The pause gives a disconnect that did not wait time to return, which would set the flag too
	// early.
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_FALSE(disconnected.load());
	release.set_value();
	other.join();
	emitter.join();
	EXPECT_TRUE(disconnected.load());
	signal.emit();
	// The only call is the one from the first emission; the disconnected slot is not called again.
	EXPECT_EQ(calls.load(), 1);
}

TEST(Signal, EmissionsFromSeveralThreadsNeverOverlap)
{
	Signal<int> signal;
	std::atomic<int> inside{0};
	std::atomic<int> overlaps{0};
	int total = 0;  // guarded by the signal's mutex
	signal.connect([&](int v) {
		// fetch_add returns the previous count, so anything other than zero means another emission
		// is inside the slot at the same time.
		if (inside.fetch_add(1) != 0)
			++overlaps;
		total += v;
		inside.fetch_sub(1);
	});
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 500; ++i)
				signal.emit(1);
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(overlaps.load(), 0);
	// The plain int is only correct if the emissions are serialised: 4 threads each emit 1 500
	// times, giving 2000.
	EXPECT_EQ(total, 2000);
}

TEST(Signal, BlockedSignalsAndConnectionsEmitNothing)
{
	Signal<> signal;
	int a = 0;
	int b = 0;
	auto ca = signal.connect([&] { ++a; });
	signal.connect([&] { ++b; });
	signal.setBlocked(true);
	EXPECT_TRUE(signal.isBlocked());
	signal.emit();
	signal.setBlocked(false);
	ca->setBlocked(true);
	signal.emit();
	ca->setBlocked(false);
	signal.emit();
	// First emission, with the signal blocked: no call. Second, with only ca blocked: b only.
	// Third: both. So a is 1 and b is 2.
	EXPECT_EQ(a, 1);
	EXPECT_EQ(b, 2);
}

TEST(Signal, ExceptionFromASlotReachesTheEmitterAndLeavesTheSignalUsable)
{
	Signal<int> signal;
	std::vector<int> seen;
	signal.connect([&](int v) {
		if (v == 1)
			throw std::runtime_error("slot failed");
		seen.push_back(v);
	});
	signal.connect([&](int v) { seen.push_back(10 + v); });
	// The throw ends emission 1 before the second slot runs, so 11 is never recorded, yet both
	// connections stay.
	EXPECT_THROW(signal.emit(1), std::runtime_error);
	signal.emit(2);
	EXPECT_EQ(seen, (std::vector<int>{2, 12}));
	EXPECT_EQ(signal.connectionCount(), 2);
}

TEST(Signal, ConnectionsOutliveTheirSignalSafely)
{
	SignalConnectionPtr connection;
	{
		Signal<> signal;
		connection = signal.connect([] {});
		EXPECT_TRUE(connection->isConnected());
	}
	// Once the signal is gone, the connection reports disconnected, disconnect returns false, and
	// setBlocked is still allowed.
	EXPECT_FALSE(connection->isConnected());
	EXPECT_FALSE(connection->disconnect());
	connection->setBlocked(true);
}

namespace
{
	class Receiver : public SignalReceiver
	{
	public:
		// connectSignal ties the connection to the receiver, so destroying the receiver
		// disconnects it.
		explicit Receiver(Signal<int>& signal, int& sum) { connectSignal(signal, [&sum](int v) { sum += v; }); }
	};
}

TEST(SignalReceiver, DisconnectsEverythingWhenDestroyed)
{
	Signal<int> signal;
	int sum = 0;
	{
		Receiver receiver(signal, sum);
		signal.emit(2);
		EXPECT_EQ(signal.connectionCount(), 1);
	}
	EXPECT_EQ(signal.connectionCount(), 0);
	signal.emit(5);
	EXPECT_EQ(sum, 2);
}
