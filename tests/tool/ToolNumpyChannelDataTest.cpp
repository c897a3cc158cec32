// Channel data made from a numpy array of one's own with tools/qxf.py, as the file format's
// documentation shows it, through the host tool.
#include "ToolFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Velquari::Tool::Testing
{
	namespace
	{
		const std::filesystem::path kSource = QUORVANE_SOURCE_DIR;

		/// The first ```python block after `heading` in the file format's documentation.
		std::string documentedScript(const std::string& heading)
		{
			std::ifstream in(kSource / "sdk" / "Lib" / "ImageFileFormat.md");
			std::stringstream text;
			text << in.rdbuf();
			const std::string md = text.str();
			const std::size_t section = md.find(heading);
			if (section == std::string::npos)
				return {};
			const std::string open = "```python\n";
			const std::size_t start = md.find(open, section);
			const std::size_t end = md.find("```\n", start + open.size());
			if (start == std::string::npos || end == std::string::npos)
				return {};
			return md.substr(start + open.size(), end - start - open.size());
		}

		/// Runs `script` with /usr/bin/python3 in `folder`, where "tools" leads to the repository's.
		RunResult runPython(const std::string& script, const std::filesystem::path& folder, const ScratchDirectory& scratch)
		{
			std::filesystem::create_directory_symlink(kSource / "tools", folder / "tools");
			std::ofstream(folder / "script.py") << script;
			return run("/usr/bin/python3",
			           {"-c", "import os, sys; os.chdir(sys.argv[1]); exec(open('script.py').read())", folder.string()},
			           scratch);
		}
	}

	TEST_F(ToolTest, ChannelDataWrittenFromANumpyArrayAsDocumentedIsBeamformed)
	{
		if (run("/usr/bin/python3", {"-c", "import numpy"}, scratch).exitCode != 0)
			GTEST_SKIP() << "/usr/bin/python3 has no numpy (Debian package python3-numpy)";
		const std::string script = documentedScript("### Channel data from an array of one's own");
		ASSERT_NE(script.find("qxf.write(\"mine.qxf\", [rf], header)"), std::string::npos) << script;
		const std::filesystem::path folder = scratch.file("numpy");
		std::filesystem::create_directory(folder);
		// The same array written bare, as the documentation says is refused.
		const RunResult python = runPython(script + "qxf.write(\"bare.qxf\", [rf])\n", folder, scratch);
		ASSERT_EQ(python.exitCode, 0) << python.err;

		const std::string output = scratch.file("beamformed.qxf");
		const RunResult beamformed =
		    velquari({"run", "Beamforming", "--input", (folder / "mine.qxf").string(), "--output", output});
		ASSERT_EQ(beamformed.exitCode, 0) << beamformed.err;
		EXPECT_EQ(beamformed.err.find("[WARNING]"), std::string::npos) << beamformed.err;
		const auto result = readImageSet(output);
		ASSERT_NE(result, nullptr);
		ASSERT_EQ(result->size(), 1);
		EXPECT_EQ(result->get(0)->descriptor().width, 512);

		const std::string bare = (folder / "bare.qxf").string();
		const RunResult refused = velquari({"run", "Beamforming", "--input", bare, "--output", output});
		EXPECT_EQ(refused.exitCode, 5);
		EXPECT_EQ(refused.err, "velquari: algorithm \"Quorvane.Beamforming\" does not accept the data in \"" + bare +
		                           "\" (image set of kind 0, modality 0, 1 image(s)); it takes channel data: an image "
		                           "set of modality 4 with a FrameAcquisition and a ChannelDataLayout (on the set, for "
		                           "all its images); sdk/Lib/ImageFileFormat.md shows how tools/qxf.py makes one from a "
		                           "numpy array\n");
	}
}
