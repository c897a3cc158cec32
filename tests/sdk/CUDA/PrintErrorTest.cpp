/*
 * Checks Utils::printError. It returns false and logs nothing for cudaSuccess; for an error it
 * returns true and logs one level-4 entry in category CUDA with the error's name, code,
 * description and the caller's file and line. It is noexcept, still returns true when the log
 * filters the entry, and the message reaches stderr when the sink throws.
 */
#include <velquari/CUDA/Utils.h>

#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velquari::CUDA
{
	namespace
	{
		static_assert(noexcept(Utils::printError(cudaSuccess)), "printError is used on paths that must not throw");

		TEST(PrintErrorTest, successIsNoErrorAndLogsNothing)
		{
			Testing::LogCapture log;
			EXPECT_FALSE(Utils::printError(cudaSuccess));
			EXPECT_EQ(log.count(), 0);
		}

		TEST(PrintErrorTest, anErrorIsLoggedOnceAtLevel4InCategoryCuda)
		{
			struct Case
			{
				cudaError_t error;
				const char* message;
			};
			// Messages follow the form "CUDA error <name> (<numeric code>): <description>".
			const Case cases[] = {
			    {cudaErrorInvalidConfiguration, "CUDA error cudaErrorInvalidConfiguration (9): invalid configuration argument"},
			    {cudaErrorMemoryAllocation, "CUDA error cudaErrorMemoryAllocation (2): out of memory"},
			    {cudaErrorNoDevice, "CUDA error cudaErrorNoDevice (100): no CUDA-capable device is detected"},
			};
			for (const Case& c : cases)
			{
				Testing::LogCapture log;
				EXPECT_TRUE(Utils::printError(c.error));
				const auto entries = log.entries();
				ASSERT_EQ(entries.size(), 1u) << c.message;
				EXPECT_EQ(entries[0].level, 4);
				EXPECT_EQ(entries[0].category, "CUDA");
				EXPECT_EQ(entries[0].message, c.message);
			}
		}

		TEST(PrintErrorTest, theSourceLocationGoesWithTheMessage)
		{
			struct Seen
			{
				std::string file;
				int line;
			};
			std::vector<Seen> seen;
			// The level and the sink are global, so both are saved here and restored after the
			// calls.
			const int previousLevel = Log::g_globalLevel;
			const Log::Sink previous = Log::setSink(
			    [&](int, const std::string&, const std::string&, const std::string& file, int line) { seen.push_back({file, line}); });
			Utils::printError(cudaErrorInvalidValue, "Beamforming.cu", 42);
			Utils::printError(cudaErrorInvalidValue);
			Utils::printError(cudaErrorInvalidValue, nullptr, 7);
			Log::setSink(previous);
			Log::g_globalLevel = previousLevel;

			ASSERT_EQ(seen.size(), 3u);
			EXPECT_EQ(seen[0].file, "Beamforming.cu");
			EXPECT_EQ(seen[0].line, 42);
			EXPECT_EQ(seen[1].file, "");
			// Without a source location the file is empty and the line is -1.
			EXPECT_EQ(seen[1].line, -1);
			EXPECT_EQ(seen[2].file, "") << "a null file name is an empty one";
		}

		TEST(PrintErrorTest, aFilteredErrorIsStillAnError)
		{
			Testing::LogCapture log;
			// Level 5 filters out the level-4 entry, yet the return value still reports the error.
			Log::g_globalLevel = 5;
			EXPECT_TRUE(Utils::printError(cudaErrorInvalidValue));
			EXPECT_EQ(log.count(), 0);
		}

		TEST(PrintErrorTest, aThrowingSinkDoesNotReachTheCaller)
		{
			const Log::Sink previous = Log::setSink(
			    [](int, const std::string&, const std::string&, const std::string&, int) { throw std::runtime_error("sink down"); });
			// When the sink throws, the formatted message is expected on stderr, so stderr is
			// captured around the call.
			testing::internal::CaptureStderr();
			EXPECT_TRUE(Utils::printError(cudaErrorInvalidValue));
			const std::string stderrText = testing::internal::GetCapturedStderr();
			Log::setSink(previous);
			EXPECT_NE(stderrText.find("CUDA error cudaErrorInvalidValue (1): invalid argument"), std::string::npos) << stderrText;
		}
	}
}
