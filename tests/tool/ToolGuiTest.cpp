#include "ToolFixture.h"

#include <cstdlib>
#include <filesystem>

namespace Velquari::Tool::Testing
{
	TEST_F(ToolTest, GuiRefusesBadOptionsBeforeOpeningAWindow)
	{
		struct Case
		{
			std::string name;
			std::vector<std::string> arguments;
			int exitCode;
			std::string message;
		};
		const std::string missingFolder = scratch.file("no/dir");
		const std::vector<Case> cases = {
		    {"screenshot without frames", {"gui", "--screenshot", scratch.file("gui.png")}, 2,
		     "velquari: --screenshot needs --frames N to say when to take it\n"},
		    {"no frames", {"gui", "--frames", "0"}, 2, "velquari: --frames: Value 0 not in range 1 to 1000000\n"},
		    {"bad layout", {"gui", "--layout", "events"}, 2, "velquari: --layout: \"events\" is no layout;"},
		    {"screenshot in a missing folder", {"gui", "--frames", "1", "--screenshot", missingFolder + "/gui.png"}, 3,
		     "velquari: cannot write the PNG image \"" + missingFolder + "/gui.png\": "},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const RunResult result = velquari(c.arguments);
			EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
			EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
			EXPECT_EQ(result.out, "");
		}
	}

	// Without a display (the offscreen platform): the live chain runs in the window for two frames and
	// the window is saved.
	TEST_F(ToolTest, GuiRunsFramesAndSavesTheWindow)
	{
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
		const std::string png = scratch.file("gui.png");
		const RunResult result = velquari({"gui", "--frames", "2", "--screenshot", png, "--rate", "20"});
		ASSERT_EQ(result.exitCode, 0) << result.err;
		EXPECT_EQ(result.out, "wrote " + png + "\n");
		EXPECT_NE(result.err.find("[gui] 2 frames out of the chain\n"), std::string::npos) << result.err;
		ASSERT_TRUE(std::filesystem::exists(png));
		EXPECT_GT(std::filesystem::file_size(png), 10000u);
	}
}
