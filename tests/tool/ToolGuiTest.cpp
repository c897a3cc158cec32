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
		// As on a server without a desktop session: Qt's notices about it are not passed on.
		const char* runtime = std::getenv("XDG_RUNTIME_DIR");
		const std::string savedRuntime = runtime ? runtime : "";
		unsetenv("XDG_RUNTIME_DIR");
		const std::string png = scratch.file("gui.png");
		const RunResult result = velquari({"gui", "--frames", "2", "--screenshot", png, "--rate", "20"});
		if (runtime)
			setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
		ASSERT_EQ(result.exitCode, 0) << result.err;
		EXPECT_EQ(result.err.find("XDG_RUNTIME_DIR"), std::string::npos) << result.err;
		EXPECT_EQ(result.err.find("propagateSizeHints"), std::string::npos) << result.err;
		EXPECT_EQ(result.out, "wrote " + png + "\n");
		EXPECT_NE(result.err.find("[gui] 2 frames out of the chain\n"), std::string::npos) << result.err;
		ASSERT_TRUE(std::filesystem::exists(png));
		EXPECT_GT(std::filesystem::file_size(png), 10000u);
	}

	// A simulator that takes long (here: never returns) runs once the window shows, which says what
	// it waits for; past the time limit the stream falls back to simple echoes and frames come.
	TEST_F(ToolTest, GuiShowsItsWindowBeforeASlowSimulationThenFallsBack)
	{
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
		const std::string& limit = neverReturningSimusLimit;
		const RunResult r = velquariWithNeverReturningSimus(
		    {"gui", "--echo-simulator", "simus", "--simus-time-limit", limit, "--frames", "2"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		std::size_t previous = 0;
		for (const std::string& message :
		     {std::string("[gui] window shown\n"), "[gui] SIMUS simulation running (at most " + limit + " s)...\n",
		      "[INFO] SimulatedChannelDataStream: SIMUS simulation of 11 events and 1 scatterers started (time limit " +
		          limit + " s)\n",
		      "[WARNING] SimulatedChannelDataStream: SIMUS simulation did not end within its time limit of " + limit +
		          " s and was interrupted\n",
		      std::string("[WARNING] SimulatedChannelDataStream: SIMUS simulation failed, falling back to simple echos\n"),
		      std::string("[gui] 2 frames out of the chain\n")})
		{
			const std::size_t at = r.err.find(message);
			ASSERT_NE(at, std::string::npos) << message << "\n" << r.err;
			EXPECT_GE(at, previous) << message << " comes too early:\n" << r.err;
			previous = at;
		}
	}

	// An import of the simulator that does not return within the time limit (it sleeps for two
	// minutes): the window shows first, then the stream falls back to simple echoes once the limit
	// passed, and the run ends before the import does.
	TEST_F(ToolTest, GuiShowsItsWindowBeforeASlowSimulatorImportThenFallsBack)
	{
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
		const std::string& limit = neverReturningSimusLimit;
		const RunResult r = velquariWithSimusStandIn(
		    "import_sleep", 120, {"gui", "--echo-simulator", "simus", "--simus-time-limit", limit, "--frames", "2"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		std::size_t previous = 0;
		for (const std::string& message :
		     {std::string("[gui] window shown\n"), "[gui] SIMUS simulation running (at most " + limit + " s)...\n",
		      "[WARNING] SimulatedChannelDataStream: SIMUS simulation is not available: Python interpreter could not "
		      "import pymust within the SIMUS time limit of " + limit + " s; the import was interrupted\n",
		      std::string("[WARNING] SimulatedChannelDataStream: SIMUS simulation failed, falling back to simple echos\n"),
		      std::string("[gui] 2 frames out of the chain\n")})
		{
			const std::size_t at = r.err.find(message);
			ASSERT_NE(at, std::string::npos) << message << "\n" << r.err;
			EXPECT_GE(at, previous) << message << " comes too early:\n" << r.err;
			previous = at;
		}
		EXPECT_FALSE(simusStandInImportEnded()) << "the run waited for the import";
	}
}
