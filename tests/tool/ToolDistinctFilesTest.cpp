// Outputs that would replace an input or another output, however the path is spelled, are
// refused before anything is computed.
#include "ToolFixture.h"

#include "support/ScratchFileSystem.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <unistd.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		// Path of the envelope-config program. The last case runs it instead of velquari; its
		// messages start with its own name, and it exits with 1.
		const std::string envelopeConfigPath = ENVELOPE_CONFIG;

		/// Another way of naming `file` (in `folder`, which holds it).
		enum class Spelling
		{
			SamePath,
			DotDot,
			SymbolicLink,
			HardLink
		};

		// Returns a name for folder/file: the plain path, a path through a new subfolder "x" and
		// "..", a new symbolic link "link" whose relative target resolves inside folder, or a new
		// hard link "hard". Every spelling except SamePath adds one entry to folder, which is why
		// the test expects two names there.
		std::string spell(Spelling spelling, const fs::path& folder, const std::string& file)
		{
			switch (spelling)
			{
			case Spelling::SamePath:
				return (folder / file).string();
			case Spelling::DotDot:
				fs::create_directories(folder / "x");
				return (folder / "x" / ".." / file).string();
			case Spelling::SymbolicLink:
				fs::create_symlink(file, folder / "link");
				return (folder / "link").string();
			case Spelling::HardLink:
				fs::create_hard_link(folder / file, folder / "hard");
				return (folder / "hard").string();
			}
			// Reached only for a value outside the four listed.
			return {};
		}

		const char* nameOf(Spelling spelling)
		{
			constexpr const char* names[] = {"same path", "another spelling", "symbolic link", "hard link"};
			// Indexed by the enumerator's value, so the names must stay in the enum's order.
			return names[int(spelling)];
		}
	}

	TEST_F(ToolTest, AnOutputThatIsAnInputOrAnotherOutputIsRefusedHoweverItIsSpelled)
	{
		/// `command` names the file "a" (kept, with the text "keep") as `first` and the file
		/// `spelled` as `second`; the message names `refused` and then `other`.
		struct Case
		{
			std::string name;
			std::string file;
			std::function<std::vector<std::string>(const std::string& a, const std::string& spelled)> command;
			/// Which of the two the message names first: the output refused (0: "a", 1: spelled).
			int refusedIsSpelled;
			std::string refusedName;
			std::string otherName;
			bool envelopeConfig = false;
		};
		// Recreated for every case and spelling, so that no link or subfolder from an earlier
		// round remains.
		const fs::path folder = scratch.file("files");
		const std::string out = scratch.file("out.qxf");
		// The frames' PNGs of --every go beside it.
		const std::string png = (folder / "bmode.png").string();
		// In the --every cases, refusedIsSpelled is 0, because "a" is the frame's PNG. For
		// example, --frames 4 --every 2 makes frame 4's PNG folder/bmode-000004.png, which is the
		// sequence's file "a", passed under another spelling. So the message names --every "a"
		// first and SEQUENCE spelled second. With --frames 3 the last multiple of 2 is frame 2,
		// giving bmode-000002.png.
		const std::vector<Case> cases = {
		    {"run: --output is --input", "a.qxf",
		     [&](auto a, auto s) { return std::vector<std::string>{"run", "Beamforming", "--input", a, "--output", s}; },
		     1, "--output", "--input"},
		    {"run: --png is --input", "a.qxf",
		     [&](auto a, auto s) {
			     return std::vector<std::string>{"run", "Beamforming", "--input", a, "--output", out, "--png", s};
		     },
		     1, "--png", "--input"},
		    {"run: --png is --output", "a.qxf",
		     [&](auto a, auto s) {
			     return std::vector<std::string>{"run", "Beamforming", "--input", scratch.file("in.qxf"), "--output", a,
			                                     "--png", s};
		     },
		     1, "--png", "--output"},
		    {"run: --output is a step's --config", "a.xml",
		     [&](auto a, auto s) {
			     return std::vector<std::string>{"run", "Beamforming", "--config", a, "--input", scratch.file("in.qxf"),
			                                     "--output", s};
		     },
		     1, "--output", "--config"},
		    {"run: --png is the second step's --config", "a.xml",
		     [&](auto a, auto s) {
			     return std::vector<std::string>{"run", "Beamforming", "then", "EnvelopeDetection", "--config", a,
			                                     "--input", scratch.file("in.qxf"), "--output", out, "--png", s};
		     },
		     1, "--png", "--config"},
		    {"stream: --record is the sequence", "a.xml",
		     [&](auto a, auto s) { return std::vector<std::string>{"stream", a, "--record", s}; }, 1, "--record",
		     "SEQUENCE"},
		    {"stream: --png is the sequence", "a.xml",
		     [&](auto a, auto s) { return std::vector<std::string>{"stream", a, "--png", s}; }, 1, "--png", "SEQUENCE"},
		    {"stream: --record is --png", "a.qxf",
		     [&](auto a, auto s) { return std::vector<std::string>{"stream", "--png", a, "--record", s}; }, 1,
		     "--record", "--png"},
		    {"stream: a frame's PNG of --every is the sequence", "bmode-000004.png",
		     [&](auto, auto s) {
			     return std::vector<std::string>{"stream", s, "--frames", "4", "--every", "2", "--png", png};
		     },
		     0, "--every", "SEQUENCE"},
		    {"stream: a frame's PNG of --every is --record", "bmode-000002.png",
		     [&](auto, auto s) {
			     return std::vector<std::string>{"stream", "--frames", "3", "--every", "2", "--png", png, "--record", s};
		     },
		     0, "--every", "--record"},
		    {"gui: --screenshot is the sequence", "a.xml",
		     [&](auto a, auto s) {
			     return std::vector<std::string>{"gui", a, "--frames", "1", "--screenshot", s};
		     },
		     1, "--screenshot", "SEQUENCE"},
		    {"envelope-config: the output is the input", "a.qxf",
		     [&](auto a, auto s) { return std::vector<std::string>{a, s}; }, 1, "ENVELOPE", "BEAMFORMED", true},
		};
		for (const Case& c : cases)
			for (const Spelling spelling : {Spelling::SamePath, Spelling::DotDot, Spelling::SymbolicLink, Spelling::HardLink})
			{
				SCOPED_TRACE(c.name + ", " + nameOf(spelling));
				fs::remove_all(folder);
				fs::create_directories(folder);
				const std::string a = (folder / c.file).string();
				// Relative to the scratch folder, so it lands at folder/c.file, the path "a".
				writeText("keep", "files/" + c.file);
				const std::string spelled = spell(spelling, folder, c.file);
				const std::vector<std::string> arguments = c.command(a, spelled);
				// The envelope-config case runs the other program directly; all other cases run
				// velquari.
				const RunResult r = c.envelopeConfig ? run(envelopeConfigPath, arguments, scratch) : velquari(arguments);
				const std::string refused = c.refusedIsSpelled ? spelled : a;
				const std::string other = c.refusedIsSpelled ? a : spelled;
				// Both programs exit with their usage-error code: 2 for velquari and 1 for
				// envelope-config.
				EXPECT_EQ(r.exitCode, c.envelopeConfig ? 1 : 2) << r.err;
				EXPECT_EQ(r.err, fmt::format("{}: {} \"{}\" and {} \"{}\" are the same file: an output must not replace "
				                             "an input or another output\n",
				                             c.envelopeConfig ? "envelope-config" : "velquari", c.refusedName, refused,
				                             c.otherName, other));
				EXPECT_EQ(r.out, "");
				// The file named twice still holds "keep": nothing replaced it.
				EXPECT_EQ(readFile(a), "keep");
				const std::size_t names = Velquari::Testing::sortedNames(folder).size();
				// Only the file and the one entry that spell added (x, link or hard); anything
				// more was written by the run.
				EXPECT_EQ(names, spelling == Spelling::SamePath ? 1u : 2u) << "nothing written beside";
			}
	}

	TEST_F(ToolTest, OutputsThatOnlyLookAlikeAreWritten)
	{
		// Frame 1 is no multiple of --every 2, and frame 6 comes after the last frame.
		const std::string png = scratch.file("bmode.png");
		// Frame 1 is not a multiple of --every 2, so this name differs from every frame PNG.
		const std::string record = scratch.file("bmode-000001.png");
		// Already exists with "keep"; with --frames 4, frame 6 is never written.
		const std::string later = writeText("keep", "bmode-000006.png");
		const RunResult r =
		    velquari({"stream", later, "--frames", "4", "--every", "2", "--png", png, "--record", record});
		// The sequence is no sequence: refused when read, after the outputs were compared.
		EXPECT_EQ(r.exitCode, 3) << r.err;
		// Standard error must start with the read error, so no same-file message came before it.
		EXPECT_EQ(r.err.rfind("velquari: cannot read the sequence \"" + later + "\"", 0), 0u) << r.err;

		// --frames 2 --every 2 writes only frame 2's PNG, bmode-000002.png, then the record
		// bmode-000001.png; the two names differ, so both are written.
		const RunResult written = velquari({"stream", "--frames", "2", "--every", "2", "--png", png, "--record", record});
		EXPECT_EQ(written.exitCode, 0) << written.err;
		EXPECT_EQ(written.out, "wrote " + scratch.file("bmode-000002.png") + "\nwrote " + record + "\n");
		// The earlier run left the file with frame 6's name untouched.
		EXPECT_EQ(readFile(later), "keep");
	}

	TEST_F(ToolTest, OutputsThatAreOneFileNotMadeYetAreRefused)
	{
		/// `command` names the files of the folder "d" (with "a", "b" a link to it, and "m" the
		/// same folder mounted again, where that can be made); the message names `refused` and
		/// then `other`, as paths in "d".
		struct Case
		{
			std::string name;
			std::function<std::vector<std::string>(const fs::path& d)> command;
			std::string refusedName;
			std::string refused;
			std::string otherName;
			std::string other;
			bool needsMount = false;
		};
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::vector<Case> cases = {
		    {"run: --png spelled with ./",
		     [&](const fs::path& d) {
			     return std::vector<std::string>{"run", "Beamforming", "--input", input, "--output", (d / "same.qxf").string(),
			                                     "--png", (d / "." / "same.qxf").string()};
		     },
		     "--png", "./same.qxf", "--output", "same.qxf"},
		    {"run: --png through a link to the folder of --output",
		     [&](const fs::path& d) {
			     return std::vector<std::string>{"run", "Beamforming", "--input", input, "--output",
			                                     (d / "a" / "o.qxf").string(), "--png", (d / "b" / "o.qxf").string()};
		     },
		     "--png", "b/o.qxf", "--output", "a/o.qxf"},
		    {"run: --png through a bind mount of the folder of --output",
		     [&](const fs::path& d) {
			     return std::vector<std::string>{"run", "Beamforming", "--input", input, "--output",
			                                     (d / "a" / "o.qxf").string(), "--png", (d / "m" / "o.qxf").string()};
		     },
		     "--png", "m/o.qxf", "--output", "a/o.qxf", true},
		    {"stream: --record through a link to the folder of --png",
		     [&](const fs::path& d) {
			     return std::vector<std::string>{"stream", "--png", (d / "a" / "o.qxf").string(), "--record",
			                                     (d / "b" / "o.qxf").string()};
		     },
		     "--record", "b/o.qxf", "--png", "a/o.qxf"},
		    {"stream: --record a frame's PNG of --every through a link",
		     [&](const fs::path& d) {
			     return std::vector<std::string>{"stream", "--frames", "4", "--every", "2", "--png",
			                                     (d / "a" / "bmode.png").string(), "--record",
			                                     (d / "b" / "bmode-000002.png").string()};
		     },
		     "--every", "a/bmode-000002.png", "--record", "b/bmode-000002.png"},
		    {"run: --output is the plug-in",
		     [&](const fs::path& d) {
			     return std::vector<std::string>{"run", "Beamforming", "--plugin", (d / "a" / "plug.so").string(),
			                                     "--input", input, "--output", (d / "a" / "plug.so").string()};
		     },
		     "--output", "a/plug.so", "--plugin", "a/plug.so"},
		    {"stream: --record is the plug-in through a link",
		     [&](const fs::path& d) {
			     return std::vector<std::string>{"stream", "--plugin", (d / "a" / "plug.so").string(), "--record",
			                                     (d / "b" / "plug.so").string()};
		     },
		     "--record", "b/plug.so", "--plugin", "a/plug.so"},
		};
		// The cases name files that do not exist yet, so the paths are compared without any file
		// to look at.
		const fs::path d = scratch.file("d");
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			fs::remove_all(d);
			fs::create_directories(d / "a");
			// Relative target, so d/b names the same folder as d/a.
			fs::create_directory_symlink("a", d / "b");
			// Loaded after the files are compared: text will do.
			writeText("keep", "d/a/plug.so");
			// The bind mount may not be possible here; the case that needs it is then skipped.
			const std::optional<Velquari::Testing::BindMount> mounted =
			    c.needsMount ? Velquari::Testing::BindMount::mount(d / "a", d / "m") : std::nullopt;
			if (c.needsMount && !mounted)
				continue;
			// Listed before the run and compared after it, so that a file created under any
			// spelling is caught.
			const std::vector<std::string> before = Velquari::Testing::sortedNames(d / "a");
			const RunResult r = velquari(c.command(d));
			EXPECT_EQ(r.exitCode, 2) << r.err;
			EXPECT_EQ(r.err, fmt::format("velquari: {} \"{}\" and {} \"{}\" are the same file: an output must not "
			                             "replace an input or another output\n",
			                             c.refusedName, (d / c.refused).string(), c.otherName, (d / c.other).string()));
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(Velquari::Testing::sortedNames(d / "a"), before) << "nothing written";
			// The plug-in file, named as both an input and an output in two cases, still holds
			// "keep".
			EXPECT_EQ(readFile(d / "a" / "plug.so"), "keep");
		}
	}
}
