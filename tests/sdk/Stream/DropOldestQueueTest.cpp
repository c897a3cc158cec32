/*
 * Checks DropOldestQueue as these tests expect it to behave. push returns how many items it
 * dropped, or -1 once the queue is closed. A full queue discards its oldest items, and capacities
 * below one act as one. pop waits for an item and returns an empty optional after close.
 */
#include "support/Deadline.h"

#include <velquari/Stream/DropOldestQueue.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Velquari::DropOldestQueue;

TEST(DropOldestQueue, DropsTheOldestWhenFull)
{
	struct Case
	{
		int capacity;
		int pushes;
		std::vector<int> kept;
	};
	// Capacity 2 with pushes 0 to 4 keeps 3 and 4, so the pushes report 3 drops. Capacities 0 and
	// -5 both keep only the last push.
	for (const Case& c : std::vector<Case>{{1, 4, {3}}, {2, 5, {3, 4}}, {3, 2, {0, 1}}, {0, 3, {2}}, {-5, 2, {1}}})
	{
		SCOPED_TRACE("capacity " + std::to_string(c.capacity));
		DropOldestQueue<int> queue(c.capacity);
		int dropped = 0;
		for (int i = 0; i < c.pushes; ++i)
			dropped += queue.push(i);
		EXPECT_EQ(dropped, c.pushes - int(c.kept.size()));
		std::vector<int> popped;
		while (queue.size() > 0)
			popped.push_back(*queue.pop());
		EXPECT_EQ(popped, c.kept);
	}
}

TEST(DropOldestQueue, SmallerCapacityDropsTheOldest)
{
	DropOldestQueue<int> queue(5);
	for (int i = 0; i < 4; ++i)
		queue.push(i);
	// Four items cut to capacity 2 drop 0 and 1, and setCapacity reports those 2 drops.
	EXPECT_EQ(queue.setCapacity(2), 2);
	EXPECT_EQ(queue.capacity(), 2u);
	EXPECT_EQ(*queue.pop(), 2);
	EXPECT_EQ(*queue.pop(), 3);
	queue.setCapacity(0);
	EXPECT_EQ(queue.capacity(), 1u);
}

TEST(DropOldestQueue, CloseWakesTheConsumerAndRefusesPushes)
{
	DropOldestQueue<int> queue(2);
	std::thread consumer([&] {
		EXPECT_EQ(queue.pop(), 7);
		EXPECT_FALSE(queue.pop().has_value());
	});
	queue.push(7);
	// Waiting until the consumer has taken 7 makes its second pop the one that close must wake.
	EXPECT_TRUE(Velquari::Testing::waitFor([&] { return queue.size() == 0; }));
	queue.close();
	consumer.join();
	EXPECT_EQ(queue.push(8), -1);
	EXPECT_FALSE(queue.pop().has_value());
}
