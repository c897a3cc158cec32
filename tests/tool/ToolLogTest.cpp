#include "ToolLog.h"

#include <velquari/Core/Log.h>

#include <gtest/gtest.h>

namespace Velquari::Tool
{
	// An error that repeats word for word (a step failing on every frame of a stream) is written
	// once and counted; work going on starts the count again and lets it be written again.
	TEST(ToolLog, RepeatedErrorsAreWrittenOnceAndCountedUntilWorkGoesOn)
	{
		const ToolLog log;
		ToolLog::markProgress();
		::testing::internal::CaptureStderr();
		for (int i = 0; i < 3; ++i)
		{
			Log::write(Log::Error, "Step", "failed on frame {}", 7);
			if (i < 2)
			{
				EXPECT_EQ(ToolLog::repeatedError(3), std::nullopt) << i;
			}
		}
		Log::write(Log::Error, "Other", "once");
		Log::write(Log::Warning, "Step", "a warning");
		Log::write(Log::Warning, "Step", "a warning");
		EXPECT_EQ(::testing::internal::GetCapturedStderr(),
		          "[ERROR] Step: failed on frame 7\n[ERROR] Other: once\n[WARNING] Step: a warning\n"
		          "[WARNING] Step: a warning\n");
		EXPECT_EQ(ToolLog::repeatedError(3), "Step: failed on frame 7");
		EXPECT_EQ(ToolLog::repeatedError(1), "Step: failed on frame 7");
		EXPECT_EQ(ToolLog::repeatedError(4), std::nullopt);

		ToolLog::markProgress();
		EXPECT_EQ(ToolLog::repeatedError(1), std::nullopt);
		::testing::internal::CaptureStderr();
		Log::write(Log::Error, "Step", "failed on frame {}", 7);
		EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] Step: failed on frame 7\n");
		ToolLog::markProgress();
	}
}
