/*
 * Tests the working-memory budget. availableMemory takes a limit in MiB from kMemoryLimitVariable
 * and reports in source where its figure came from. A limit that is invalid, or above the
 * machine's own figure, gives way to the machine figure. workingMemoryRefusal and
 * imageStepMemoryRefusal return an empty string when a need fits, and otherwise a message naming
 * the need, the available amount, its source and a remedy. The saturating helpers and imageBytes
 * clamp at the 64-bit maximum instead of wrapping. ScopedEnvironmentVariable limits each setting
 * of the variable to its scope.
 */
#include "processing/WorkingMemory.h"

#include "support/LogCapture.h"
#include "support/ScopedEnvironmentVariable.h"

#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace Velquari::US::Testing
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using Velquari::Testing::ScopedEnvironmentVariable;
		// One MiB is 2^20 bytes; limits and messages are in MiB.
		constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
		constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
	}

	TEST(WorkingMemoryTest, TheLimitVariableLowersWhatIsAvailable)
	{
		const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "100");
		const std::optional<AvailableMemory> available = availableMemory();
		ASSERT_TRUE(available);
		// 100 MiB is 104,857,600 bytes.
		EXPECT_EQ(available->bytes, 100 * kMiB);
		EXPECT_EQ(available->source, "QUORVANE_MEMORY_LIMIT_MIB=100");
	}

	TEST(WorkingMemoryTest, ALimitAboveTheMachinesLeavesMemAvailable)
	{
		const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "1000000000000");
		const std::optional<AvailableMemory> available = availableMemory();
		ASSERT_TRUE(available);
		// The machine's own figure (MemAvailable, or a cgroup's or address-space limit below it).
		EXPECT_EQ(available->source.rfind(kMemoryLimitVariable, 0), std::string::npos) << available->source;
		EXPECT_GT(available->bytes, 0u);
		EXPECT_LT(available->bytes, 1000000000000 * kMiB);
	}

	TEST(WorkingMemoryTest, ALimitThatIsNoWholePositiveNumberIsIgnoredWithAWarningOncePerValue)
	{
		// The values are: zero, a negative, trailing letters, a leading space, a fraction, and a
		// number above the 64-bit range.
		for (const char* value : {"0", "-5", "12abc", " 64", "1.5", "99999999999999999999999"})
		{
			SCOPED_TRACE(value);
			// A fresh capture for each value, so its count covers only that value's calls.
			LogCapture log;
			const ScopedEnvironmentVariable limit(kMemoryLimitVariable, value);
			const std::optional<AvailableMemory> available = availableMemory();
			ASSERT_TRUE(available);
			// The machine's own figure (MemAvailable, or a cgroup's or address-space limit below it).
			EXPECT_EQ(available->source.rfind(kMemoryLimitVariable, 0), std::string::npos) << available->source;
			// A second call with the same value must not warn again, which keeps the count at 1.
			availableMemory();
			const std::string warning = std::string("QUORVANE_MEMORY_LIMIT_MIB is \"") + value +
			                            "\": expected a whole number of MiB above 0; it is ignored";
			EXPECT_TRUE(log.contains(Log::Warning, "WorkingMemory", warning));
			EXPECT_EQ(log.count(), 1);
		}
	}

	TEST(WorkingMemoryTest, ANeedAboveWhatIsAvailableIsRefusedWithTheFigures)
	{
		const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "100");
		// A need equal to the limit, and a need of zero, both fit.
		EXPECT_EQ(workingMemoryRefusal(100 * kMiB, "Mixing", "mix less"), "");
		EXPECT_EQ(workingMemoryRefusal(0, "Mixing", "mix less"), "");
		// Rounded up: a need of one byte more than the limit never reads as the limit itself.
		EXPECT_EQ(workingMemoryRefusal(100 * kMiB + 1, "Mixing", "mix less"),
		          "Mixing needs about 101 MiB of working memory, but 100 MiB are available "
		          "(QUORVANE_MEMORY_LIMIT_MIB=100): mix less");
		// The 64-bit maximum divided by 2^20 and rounded up is exactly 2^44 = 17592186044416 MiB.
		EXPECT_EQ(workingMemoryRefusal(kMax, "Mixing", "mix less"),
		          "Mixing needs about 17592186044416 MiB of working memory, but 100 MiB are available "
		          "(QUORVANE_MEMORY_LIMIT_MIB=100): mix less");
		// The need is given directly as 300 MiB; the descriptor only supplies the "7 x 2147483647
		// x 3" in the message.
		EXPECT_EQ(imageStepMemoryRefusal(300 * kMiB, "Filtering", ImageDescriptor(PixelType::Float, 7, 2147483647, 3),
		                                 kSmallerImagesRemedy),
		          "Filtering an image of 7 x 2147483647 x 3 pixels needs about 300 MiB of working memory, but 100 MiB "
		          "are available (QUORVANE_MEMORY_LIMIT_MIB=100): give it smaller images (fewer channels, samples or "
		          "events per frame)");
	}

	TEST(WorkingMemoryTest, SizesSaturateInsteadOfWrapping)
	{
		// 2^32 * 2^31 = 2^63 still fits, while 2^32 * 2^32 = 2^64 clamps to the maximum. A zero
		// factor gives 0 even against the maximum.
		EXPECT_EQ(saturatingProduct(std::uint64_t(1) << 32, std::uint64_t(1) << 31), std::uint64_t(1) << 63);
		EXPECT_EQ(saturatingProduct(std::uint64_t(1) << 32, std::uint64_t(1) << 32), kMax);
		EXPECT_EQ(saturatingProduct(0, kMax), 0u);
		EXPECT_EQ(saturatingSum(kMax - 1, 1), kMax);
		EXPECT_EQ(saturatingSum(kMax, 1), kMax);
		// The descriptor's last argument is the channel count: 3 * 5 * 7 pixels * 2 channels * 4
		// bytes = 840.
		EXPECT_EQ(imageBytes(ImageDescriptor(PixelType::Float, 3, 5, 7, 2)), 3u * 5 * 7 * 2 * 4);
		// 2^31 cubed, times 2 channels and 2 bytes, is near 2^95, so it clamps.
		EXPECT_EQ(imageBytes(ImageDescriptor(PixelType::Int16, 2147483647, 2147483647, 2147483647, 2)), kMax);
		// Any zero extent gives 0, however large the others are, and a negative width also gives
		// 0.
		EXPECT_EQ(imageBytes(ImageDescriptor(PixelType::Int16, 2147483647, 0, 65536)), 0u);
		EXPECT_EQ(imageBytes(ImageDescriptor(PixelType::Int16, -4, 3, 1)), 0u);
	}
}
