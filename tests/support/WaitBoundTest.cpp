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
	// polling thread itself spends.
	TEST(WaitBoundTest, AWaitOnIdleThreadsEndsAWindowAfterItsTimeout)
	{
		WaitBound bound(200ms, 1s);
		volatile long polls = 0;
		const bool met = [&] {
			while (!bound.over())
				polls = polls + 1;  // the polling thread busy: not the awaited work
			return false;
		}();
		EXPECT_FALSE(met);
	}

	// Other threads that never reach the condition are given their processor-time budget, not more.
	TEST(WaitBoundTest, AWaitOnThreadsThatNeverFinishEndsWhenTheyHaveSpentTheBudget)
	{
		const BusyWorker worker;
		EXPECT_FALSE(waitFor([&] { return worker.done(); }, WaitBound(200ms, 1s, 2s)));
	}
}
