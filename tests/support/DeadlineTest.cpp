#include "support/BusyProcessesOnOneProcessor.h"
#include "support/Deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Velquari::Testing
{
	using namespace std::chrono_literals;

	namespace
	{
		/// Keeps the calling thread busy for `duration` on the wall.
		void spinFor(std::chrono::seconds duration)
		{
			const auto end = std::chrono::steady_clock::now() + duration;
			volatile long work = 0;
			while (std::chrono::steady_clock::now() < end)
				work = work + 1;
		}
	}

	// A loaded machine makes a test slow, not stuck: past its timeout, a process still spending
	// processor time is waited for.
	TEST(DeadlineTest, AProcessStillAtWorkPastTheTimeoutIsWaitedFor)
	{
		const Deadline deadline(1s, "work past the timeout");
		spinFor(12s);
	}

	// At a load of forty on its processor a working thread spends a fortieth of it, under the
	// twentieth a stuck process is told by; it still asks for the whole of it.
	TEST(DeadlineTest, AProcessStarvedByALoadedProcessorIsWaitedFor)
	{
		const BusyProcessesOnOneProcessor load(39);
		const Deadline deadline(1s, "work on a loaded processor");
		std::thread worker([] { spinFor(12s); });
		worker.join();
	}

	TEST(DeadlineTest, AProcessThatSpendsNothingPastTheTimeoutIsEnded)
	{
		EXPECT_DEATH(
		    {
			    const Deadline deadline(1s, "a blocked wait");
			    std::this_thread::sleep_for(60s);
		    },
		    "Deadlock: a blocked wait .* did not finish within 1000 ms");
	}
}
