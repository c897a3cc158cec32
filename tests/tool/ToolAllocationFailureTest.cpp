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
	TEST_F(ToolTest, AStepsOwnAllocationThatFailsSaysHowManyBytesItAskedFor)
	{
#ifndef LARGE_ALLOCATIONS_FAIL
		GTEST_SKIP() << "sanitizer builds keep the sanitizer's operator new, which says no size";
#else
		// Beamformed rows of 256 x 512 int16 samples (256 KiB): read whole below the threshold;
		// scan conversion's own working data takes more than 2 MiB in one request.
		const std::string channels = scratch.file("channels.qxf");
		const RunResult made = run(EXAMPLE_DATA, {"--output", channels}, scratch);
		ASSERT_EQ(made.exitCode, 0) << made.err;
		Properties config("Beamforming");
		config.setParam("outputSize", Eigen::Vector2i(256, 512));
		const std::string rows = scratch.file("rows.qxf");
		const RunResult beamformed = velquari(
		    {"run", "Beamforming", "--config", writeXml(config, "beamforming.xml"), "--input", channels, "--output", rows});
		ASSERT_EQ(beamformed.exitCode, 0) << beamformed.err;

		constexpr std::uint64_t kFailingFrom = std::uint64_t(2) << 20;
		const std::string output = scratch.file("converted.qxf");
		const RunResult r = run("/usr/bin/env",
		                        {std::string("LD_PRELOAD=") + LARGE_ALLOCATIONS_FAIL,
		                         "QUORVANE_TEST_ALLOCATIONS_FAIL_FROM=" + std::to_string(kFailingFrom), toolPath, "run",
		                         "ScanConversionUltrafastImaging", "--input", rows, "--output", output},
		                        scratch);
		EXPECT_NE(r.exitCode, 0);
		EXPECT_LT(r.exitCode, 128) << "killed";
		EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
		std::smatch m;
		const std::regex failed("velquari: algorithm \"Quorvane\\.ScanConversionUltrafastImaging\" failed: cannot allocate "
		                        "([0-9]+) bytes \\(about ([0-9]+) MiB\\) for working data\n");
		ASSERT_TRUE(std::regex_search(r.err, m, failed)) << r.err;
		// The request the preloaded library refused: at least its threshold, in MiB rounded up.
		const std::uint64_t bytes = std::stoull(m[1].str());
		EXPECT_GE(bytes, kFailingFrom);
		EXPECT_EQ(std::stoull(m[2].str()), (bytes + (std::uint64_t(1) << 20) - 1) >> 20);
		EXPECT_FALSE(std::filesystem::exists(output));
#endif
	}
}
