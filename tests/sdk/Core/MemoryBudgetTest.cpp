/*
 * Checks the memory budget: the limit availableMemory reports and the source it names, the refusal
 * text memoryRefusal builds when a need is over that limit, and the message of AllocationFailure.
 * ScopedEnvironmentVariable sets or clears the limit variable for the length of one test.
 */
#include <velquari/Core/MemoryBudget.h>

#include "support/ScopedEnvironmentVariable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>

namespace Velquari::Testing
{
	TEST(MemoryBudgetTest, TheLeastLimitIsNamedInTheRefusal)
	{
		const ScopedEnvironmentVariable limit(memoryLimitVariable, "64");
		const std::optional<AvailableMemory> available = availableMemory();
		ASSERT_TRUE(available);
		// The variable is read in MiB: 64 << 20 is 67108864 bytes.
		EXPECT_EQ(available->bytes, std::uint64_t(64) << 20);
		EXPECT_EQ(available->source, "QUORVANE_MEMORY_LIMIT_MIB=64");
		EXPECT_EQ(memoryRefusal(std::uint64_t(64) << 20, "Stacking", "stack less"), "");
		// Exactly 64 MiB fits, so the text is empty. One byte more is refused, and the need is
		// rounded up, so it reads as about 65 MiB.
		EXPECT_EQ(memoryRefusal((std::uint64_t(64) << 20) + 1, "Stacking", "stack less"),
		          "Stacking needs about 65 MiB of working memory, but 64 MiB are available "
		          "(QUORVANE_MEMORY_LIMIT_MIB=64): stack less");
	}

	TEST(MemoryBudgetTest, WithoutTheVariableTheFigureIsOneOfTheSystemsOwn)
	{
		// nullptr clears the variable, so the figure must come from one of the system sources
		// checked below.
		const ScopedEnvironmentVariable limit(memoryLimitVariable, nullptr);
		const std::optional<AvailableMemory> available = availableMemory();
		ASSERT_TRUE(available);
		EXPECT_TRUE(available->source == "MemAvailable in /proc/meminfo" ||
		            available->source == "the memory cgroup's limit" ||
		            available->source == "the address-space limit (ulimit -v)")
		    << available->source;
		EXPECT_GT(available->bytes, 0u);
	}

	TEST(MemoryBudgetTest, AFailedAllocationSaysWhatItWasForAndHowLarge)
	{
		// 805306368 bytes is exactly 768 MiB; one byte more reads as 769 and a single byte as 1,
		// so the MiB figure is rounded up.
		const struct
		{
			std::uint64_t bytes;
			const char* message;
		} cases[] = {
		    {805306368, "cannot allocate 805306368 bytes (about 768 MiB) for the map"},
		    {805306369, "cannot allocate 805306369 bytes (about 769 MiB) for the map"},
		    {1, "cannot allocate 1 bytes (about 1 MiB) for the map"},
		};
		for (const auto& c : cases)
		{
			try
			{
				throw AllocationFailure(c.bytes, "the map");
			}
			catch (const std::bad_alloc& e)
			{
				EXPECT_STREQ(e.what(), c.message);
			}
		}
	}
}
