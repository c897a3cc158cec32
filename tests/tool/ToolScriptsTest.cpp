#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Velquari::Tool::Testing
{
	// scripts/run-stream installs packages and builds the tool before it runs it: an option given
	// without its value (none, an empty one, or the next option in its place) is refused before
	// any of that, in a copy of the script whose setup step only notes that it ran.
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

		struct Case
		{
			std::vector<std::string> arguments;
			std::string option;
		};
		const std::vector<Case> cases = {
		    {{"--frames"}, "--frames"},
		    {{"--duration"}, "--duration"},
		    {{"--phantom", "grid", "--png"}, "--png"},
		    {{"--every"}, "--every"},
		    {{"--record"}, "--record"},
		    {{"--record="}, "--record"},
		    {{"--png", ""}, "--png"},
		    {{"--frames", "--phantom", "grid"}, "--frames"},
		    {{"--every=--frames"}, "--every"},
		};
		for (const Case& c : cases)
		{
			std::string given;
			for (const std::string& argument : c.arguments)
				given += "[" + argument + "]";
			SCOPED_TRACE(given);
			const RunResult r = run((scripts / "run-stream").string(), c.arguments, scratch);
			EXPECT_EQ(r.exitCode, 2);
			EXPECT_EQ(r.err, "run-stream: " + c.option + " needs a value\n");
			EXPECT_FALSE(std::filesystem::exists(ran)) << "set up and built first";
		}

		// Options with their values go on to the setup step (which fails here).
		const RunResult r =
		    run((scripts / "run-stream").string(), {"--frames=5", "--png", "a.png", "--noise", "0"}, scratch);
		EXPECT_EQ(r.exitCode, 1) << r.err;
		EXPECT_TRUE(std::filesystem::exists(ran));
	}
}
