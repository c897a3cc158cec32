#include "support/BusyProcessesOnOneProcessor.h"
#include "support/ProcessorTimeBudget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace Velquari::Testing
{
	using namespace std::chrono_literals;

	// The children stay busy for as long as the load lives: the calling thread, spinning on the
	// one processor with three of them, gets at most about a quarter of it (less on a loaded
	// machine). A child that left its loop would hand the processor back.
	TEST(BusyProcessesOnOneProcessorTest, TheCallingThreadGetsAShareOfItsProcessor)
	{
		const BusyProcessesOnOneProcessor load(3);
		constexpr auto kSpin = 2s;
		const auto spentBefore = processorTimeOfThisThread();
		const auto end = std::chrono::steady_clock::now() + kSpin;
		volatile long work = 0;
		while (std::chrono::steady_clock::now() < end)
			work = work + 1;
		const auto spent = processorTimeOfThisThread() - spentBefore;
		EXPECT_LT(spent, kSpin / 2);
	}
}
