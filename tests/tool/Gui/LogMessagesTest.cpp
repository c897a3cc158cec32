/*
 * Checks that LogMessages remembers the last warning or error overall and per category, ignoring
 * information, while the log still hands every message to the sink.
 */
#include "LogMessages.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Velquari::Tool::Testing
{
	TEST(LogMessages, KeepsTheLastWarningOrErrorOfEachCategoryAndPassesEveryMessageOn)
	{
		// The capture outlives messages, so it also shows what reached the sink after messages is
		// gone.
		Velquari::Testing::LogCapture capture;
		{
			LogMessages messages;
			EXPECT_FALSE(messages.last().has_value());
			Log::write(Log::Info, "Executor", "Created algorithm: {}", "X");
			EXPECT_FALSE(messages.last().has_value()) << "information is no warning";
			Log::write(Log::Error, "Beamforming", "Cannot beamform: event {} receives on elements 0 to 127", 0);
			Log::write(Log::Warning, "SimulatedChannelDataStream", "SIMUS simulation failed, falling back to simple echos");

			const std::optional<LogMessages::Message> last = messages.last();
			ASSERT_TRUE(last.has_value());
			EXPECT_EQ(last->level, Log::Warning);
			EXPECT_EQ(last->category, "SimulatedChannelDataStream");
			EXPECT_EQ(last->text, "SIMUS simulation failed, falling back to simple echos");
			const auto byCategory = messages.lastByCategory();
			ASSERT_EQ(byCategory.size(), 2u);
			EXPECT_EQ(byCategory.at("Beamforming").text, "Cannot beamform: event 0 receives on elements 0 to 127");
			// The error written before the warning gets the smaller serial.
			EXPECT_LT(byCategory.at("Beamforming").serial, last->serial);

			// From many threads at once.
			std::vector<std::thread> threads;
			for (int t = 0; t < 4; ++t)
				threads.emplace_back([t] {
					for (int i = 0; i < 100; ++i)
						Log::write(Log::Warning, "worker", "{} {}", t, i);
				});
			for (std::thread& thread : threads)
				thread.join();
			// Four threads of 100 warnings follow the error and warning written above; a last
			// serial of exactly 402 shows none of the 400 was lost or numbered twice.
			EXPECT_EQ(messages.last()->serial, 402u);
		}
		// Every message reached the sink before, also after this one went.
		Log::write(Log::Error, "after", "gone");
		EXPECT_TRUE(capture.contains(Log::Info, "Executor", "Created algorithm: X"));
		EXPECT_TRUE(capture.contains(Log::Warning, "SimulatedChannelDataStream",
		                             "SIMUS simulation failed, falling back to simple echos"));
		EXPECT_TRUE(capture.contains(Log::Error, "after", "gone"));
	}
}
