#include "support/BusyProcessesOnOneProcessor.h"
#include "support/Deadline.h"
#include "support/WaitBound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Velquari::Testing
{
	using namespace std::chrono_literals;

	namespace
	{
		/// Spends processor time on its own thread for `duration` on the wall (by default, until
		/// destroyed); then sets `done`.
		class BusyWorker
		{
		public:
			explicit BusyWorker(std::chrono::milliseconds duration = 24h)
			    : m_thread([this, duration] {
				    const auto start = std::chrono::steady_clock::now();
				    volatile long work = 0;
				    while (!m_stop && std::chrono::steady_clock::now() - start < duration)
					    work = work + 1;
				    m_done = true;
			    })
			{
			}
			~BusyWorker()
			{
				m_stop = true;
				m_thread.join();
			}
			bool done() const { return m_done; }

		private:
			std::atomic<bool> m_stop{false};
			std::atomic<bool> m_done{false};
			std::thread m_thread;
		};

		/// In whole milliseconds, for messages that show them.
		long long ms(std::chrono::nanoseconds duration)
		{
			return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
		}
	}

	// Work that outlasts the timeout on a loaded machine is waited for while it goes on.
	TEST(WaitBoundTest, AWaitGoesOnPastItsTimeoutWhileOtherThreadsWork)
	{
		const BusyWorker worker(4s);
		EXPECT_TRUE(waitFor([&] { return worker.done(); }, WaitBound(500ms, 1s)));
	}

	// At a load of forty on its processor, the worker spends a fortieth of it but asks for all.
	TEST(WaitBoundTest, AWaitGoesOnPastItsTimeoutWhileAStarvedThreadWorks)
	{
		const BusyProcessesOnOneProcessor load(39);
		const BusyWorker worker(4s);
		EXPECT_TRUE(waitFor([&] { return worker.done(); }, WaitBound(500ms, 1s)));
	}

	// Nothing works toward the condition: the wait ends a window after its timeout, whatever the
	// polling thread itself spends (not before: the window is what tells idle from slow).
	TEST(WaitBoundTest, AWaitOnIdleThreadsEndsAWindowAfterItsTimeout)
	{
		constexpr auto kTimeout = 200ms;
		constexpr auto kWindow = 1s;
		// Past this the wait is taken for endless, and left.
		constexpr auto kGiveUp = 60s;
		const auto start = std::chrono::steady_clock::now();
		WaitBound bound(kTimeout, kWindow);
		volatile long polls = 0;
		bool over = false;
		while (!(over = bound.over()) && std::chrono::steady_clock::now() - start < kGiveUp)
			polls = polls + 1;  // the polling thread busy: not the awaited work
		const auto waited = std::chrono::steady_clock::now() - start;
		EXPECT_TRUE(over) << "still waiting after " << kGiveUp.count() << " s";
		EXPECT_GE(ms(waited), ms(kTimeout + kWindow));
	}

	// Other threads that never reach the condition are given their processor-time budget, not more.
	TEST(WaitBoundTest, AWaitOnThreadsThatNeverFinishEndsWhenTheyHaveSpentTheBudget)
	{
		constexpr auto kBudget = 2s;
		// Past this the wait is taken for endless, and left (the condition then holds).
		constexpr auto kGiveUp = 120s;
		const auto start = std::chrono::steady_clock::now();
		const auto spentBefore = processorTimeOfOtherThreads();
		const BusyWorker worker;
		const bool met = waitFor([&] { return worker.done() || std::chrono::steady_clock::now() - start > kGiveUp; },
		                         WaitBound(200ms, 1s, kBudget));
		const auto spent = processorTimeOfOtherThreads() - spentBefore;
		EXPECT_FALSE(met) << "still waiting after " << kGiveUp.count() << " s";
		EXPECT_GE(ms(spent), ms(kBudget));
		// Polled every millisecond: the wait ends soon after the budget is spent.
		EXPECT_LT(ms(spent), ms(kBudget + 1s));
	}
}
