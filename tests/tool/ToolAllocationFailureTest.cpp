// A step's own allocation (not an image, which the memory budget and the image's own message
// cover) that fails: the tool names the step and the bytes asked for, never a bare
// "std::bad_alloc". Large requests are made to fail by a library preloaded into the tool
// (tests/tool/fixture/LargeAllocationsFail.cpp), as they fail past the machine's memory.
#include "ToolFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

namespace Velquari::Tool::Testing
{
#ifdef LARGE_ALLOCATIONS_FAIL
	class ToolAllocationFailureTest : public ToolTest
	{
	protected:
		/// Beamformed rows of 256 x 512 int16 samples (256 KiB), made from the example data.
		std::string beamformedRows() const
		{
			const std::string channels = scratch.file("channels.qxf");
			const RunResult made = run(EXAMPLE_DATA, {"--output", channels}, scratch);
			EXPECT_EQ(made.exitCode, 0) << made.err;
			Properties config("Beamforming");
			config.setParam("outputSize", Eigen::Vector2i(256, 512));
			const std::string rows = scratch.file("rows.qxf");
			const RunResult beamformed = velquari(
			    {"run", "Beamforming", "--config", writeXml(config, "beamforming.xml"), "--input", channels, "--output", rows});
			EXPECT_EQ(beamformed.exitCode, 0) << beamformed.err;
			return rows;
		}

		/// The tool run with every request of `failingFrom` bytes and more refused.
		RunResult velquariFailingFrom(std::uint64_t failingFrom, const std::vector<std::string>& arguments) const
		{
			std::vector<std::string> command = {std::string("LD_PRELOAD=") + LARGE_ALLOCATIONS_FAIL,
			                                    "QUORVANE_TEST_ALLOCATIONS_FAIL_FROM=" + std::to_string(failingFrom), toolPath};
			command.insert(command.end(), arguments.begin(), arguments.end());
			return run("/usr/bin/env", command, scratch);
		}

		/// Checks that `err` holds `lead` followed by "cannot allocate N bytes (about M MiB) for
		/// `what`", N at least `failingFrom` and M its MiB rounded up, and no bare bad_alloc.
		static void expectBytesNamed(const std::string& err, const std::string& lead, const std::string& what,
		                             std::uint64_t failingFrom)
		{
			EXPECT_EQ(err.find("bad_alloc"), std::string::npos) << err;
			std::smatch m;
			const std::regex failed(lead + "cannot allocate ([0-9]+) bytes \\(about ([0-9]+) MiB\\) for " + what + "\n");
			ASSERT_TRUE(std::regex_search(err, m, failed)) << err;
			// The request the preloaded library refused: at least its threshold, in MiB rounded up.
			const std::uint64_t bytes = std::stoull(m[1].str());
			EXPECT_GE(bytes, failingFrom);
			EXPECT_EQ(std::stoull(m[2].str()), (bytes + (std::uint64_t(1) << 20) - 1) >> 20);
		}
	};

	TEST_F(ToolAllocationFailureTest, AStepsOwnAllocationThatFailsSaysHowManyBytesItAskedFor)
	{
		// Scan conversion's own working data takes more than 2 MiB in one request; the rows are read
		// whole below it.
		const std::string rows = beamformedRows();
		constexpr std::uint64_t kFailingFrom = std::uint64_t(2) << 20;
		const std::string output = scratch.file("converted.qxf");
		const RunResult r =
		    velquariFailingFrom(kFailingFrom, {"run", "ScanConversionUltrafastImaging", "--input", rows, "--output", output});
		EXPECT_NE(r.exitCode, 0);
		EXPECT_LT(r.exitCode, 128) << "killed";
		expectBytesNamed(r.err, "velquari: algorithm \"Quorvane\\.ScanConversionUltrafastImaging\" failed: ",
		                 "working data", kFailingFrom);
		EXPECT_FALSE(std::filesystem::exists(output));
	}

	TEST_F(ToolAllocationFailureTest, APngFigureThatCannotBeAllocatedIsRefusedNotDrawnThroughNothing)
	{
		// Qt leaves an image it cannot allocate null; drawn into or copied from, the tool crashed.
		// Envelope detection of the rows takes less than 512 KiB a request, the figure more.
		const std::string rows = beamformedRows();
		constexpr std::uint64_t kFailingFrom = std::uint64_t(512) << 10;
		const std::string output = scratch.file("envelope.qxf");
		const std::string png = scratch.file("envelope.png");
		const RunResult r =
		    velquariFailingFrom(kFailingFrom, {"run", "EnvelopeDetection", "--input", rows, "--output", output, "--png", png});
		EXPECT_EQ(r.exitCode, 3) << r.err;
		expectBytesNamed(r.err, "velquari: cannot write the PNG image \"" + std::regex_replace(png, std::regex("[.]"), "\\.") + "\": ",
		                 "the B-mode figure", kFailingFrom);
		EXPECT_TRUE(std::filesystem::exists(output));
		EXPECT_FALSE(std::filesystem::exists(png));
	}
#else
	TEST(ToolAllocationFailureTest, NeedsTheOperatorNewOfOurPrograms)
	{
		GTEST_SKIP() << "sanitizer builds keep the sanitizer's operator new, which says no size";
	}
#endif
}
