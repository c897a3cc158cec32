#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Velquari::Tool::Testing
{
	// scripts/run-stream installs packages and builds the tool before it runs it: an option given
	// without its value is refused before any of that, in a copy of the script whose setup step
	// only notes that it ran.
	TEST(ToolScripts, RunStreamRefusesAnOptionWithoutItsValueBeforeBuilding)
	{
		const ScratchDirectory scratch;
		const std::filesystem::path scripts = std::filesystem::path(scratch.file("repository")) / "scripts";
		std::filesystem::create_directories(scripts);
		std::filesystem::copy_file(std::filesystem::path(QUORVANE_SOURCE_DIR) / "scripts" / "run-stream",
		                           scripts / "run-stream");
		std::filesystem::permissions(scripts / "run-stream", std::filesystem::perms::owner_all);
		const std::filesystem::path ran = scripts.parent_path() / "setup-ran";
		std::ofstream(scripts / "setup") << "#!/bin/sh\ntouch '" << ran.string() << "'\nexit 1\n";
		std::filesystem::permissions(scripts / "setup", std::filesystem::perms::owner_all);

		const std::vector<std::vector<std::string>> cases = {
		    {"--frames"}, {"--duration"}, {"--phantom", "grid", "--png"}, {"--every"}, {"--record"}};
		for (const std::vector<std::string>& arguments : cases)
		{
			SCOPED_TRACE(arguments.back());
			const RunResult r = run((scripts / "run-stream").string(), arguments, scratch);
			EXPECT_EQ(r.exitCode, 2);
			EXPECT_EQ(r.err, "run-stream: " + arguments.back() + " needs a value\n");
			EXPECT_FALSE(std::filesystem::exists(ran)) << "set up and built first";
		}
	}
}
