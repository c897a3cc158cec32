// "recover" finishes what a recording left: only what a reader takes, never a file still being
// recorded nor another user's, and nothing changed when it refuses. The unfinished recordings are
// written here byte by byte: a prefix "QXF~" with the room kept for the header, then at the room
// the set's record and each image's record followed by its samples, all 64-byte aligned.
#include "ToolFixture.h"

#include "support/ScratchFileSystem.h"

#include <velquari/Lib/ImageFileReader.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		// Records and samples start at room offsets that are multiples of 64. alignUp rounds up to
		// the next one: 100 becomes 128, while 128 and 0 stay as they are.
		constexpr std::uint64_t kAlign = 64;
		// These are the bytes kept at the front of the file for the header. The prefix stores this
		// value as 4 bytes in the machine's byte order right after "QXF~", and every offset in
		// unfinished counts from it.
		constexpr std::uint32_t kRoom = 4096;
		// The uid that the root-only test gives to files and links belonging to another user; the
		// expected refusal names it as uid 65534.
		constexpr uid_t kNobody = 65534;

		std::uint64_t alignUp(std::uint64_t value) { return (value + kAlign - 1) / kAlign * kAlign; }

		// The cases below remove or change single params of this record, so each part they replace
		// must occur in it verbatim.
		const std::string setXml = "<?xml version=\"1.0\"?>\n<properties name=\"QXF\">\n"
		                           "\t<param name=\"version\">1</param>\n\t<param name=\"kind\">2</param>\n"
		                           "\t<param name=\"modality\">4</param>\n\t<param name=\"name\">crafted</param>\n"
		                           "\t<property name=\"components\" />\n</properties>\n";

		/// An image's record: a block "image" with these fields (`extra` added inside it).
		std::string imageXml(int width, int height, int slices, int channels, int pixelType, const std::string& extra = "")
		{
			// The params follow one another without line breaks, so removing one param (as the "no
			// width" case does) leaves the others intact. The offset is always 0 here.
			return "<?xml version=\"1.0\"?>\n<properties name=\"QXF\">\n<property name=\"image\">\n"
			       "<param name=\"pixelType\">" + std::to_string(pixelType) + "</param>"
			       "<param name=\"channels\">" + std::to_string(channels) + "</param>"
			       "<param name=\"width\">" + std::to_string(width) + "</param>"
			       "<param name=\"height\">" + std::to_string(height) + "</param>"
			       "<param name=\"slices\">" + std::to_string(slices) + "</param>"
			       "<param name=\"offset\">0</param>" + extra + "<property name=\"components\" /></property>\n</properties>\n";
		}

		/// `text` with its first `part` replaced by `by`.
		std::string replaced(std::string text, const std::string& part, const std::string& by)
		{
			const std::size_t at = text.find(part);
			// A part missing from the text is a fault in the test itself: it is reported, and the
			// text comes back unchanged so the case still runs.
			EXPECT_NE(at, std::string::npos) << part;
			return at == std::string::npos ? text : text.replace(at, part.size(), by);
		}

		std::string without(const std::string& text, const std::string& part) { return replaced(text, part, ""); }

		// One image of a recording: its record, and how many sample bytes follow it. A length of 0
		// writes no samples at all.
		struct Image
		{
			std::string xml;
			/// Bytes of samples after the record.
			std::uint64_t length = 0;
		};

		// A record is its 4-byte magic, then the XML length as a native-order uint32, then the
		// XML. The length counts only the XML, so callers add the 8 header bytes themselves.
		std::string record(const char* magic, const std::string& xml)
		{
			const std::uint32_t length = std::uint32_t(xml.size());
			std::string bytes(magic, 4);
			bytes.append(reinterpret_cast<const char*>(&length), 4);
			return bytes + xml;
		}

		/// The bytes of an unfinished recording of `images` (samples 7 * i mod 256), the room in
		/// front holding `roomBytes` after its prefix.
		std::string unfinished(const std::vector<Image>& images, const std::string& set = setXml, const std::string& roomBytes = "")
		{
			std::string bytes("QXF~", 4);
			bytes.append(reinterpret_cast<const char*>(&kRoom), 4);
			bytes += roomBytes;
			// Pads or cuts the prefix to exactly kRoom bytes, so the set's record begins at file
			// offset 4096 whatever roomBytes holds.
			bytes.resize(kRoom, '\0');
			// Zero-fills up to room offset `at` before appending. Every `at` passed here is at or
			// past the current end, so nothing written earlier is cut.
			const auto put = [&](std::uint64_t at, const std::string& what) {
				bytes.resize(std::size_t(kRoom + at), '\0');
				bytes += what;
			};
			put(0, record("QXFs", set));
			// The first image record starts at the next 64-byte boundary after the set's record.
			// For example, a 200-byte set XML ends at 208 and puts the first image record at 256.
			std::uint64_t at = alignUp(8 + set.size());
			for (const Image& image : images)
			{
				put(at, record("QXFr", image.xml));
				// Samples also start aligned after the image record: with the record at 256 and
				// 300 bytes of XML, they start at alignUp(564) = 576.
				const std::uint64_t samples = alignUp(at + 8 + image.xml.size());
				std::string data(std::size_t(image.length), '\0');
				// Sample i is 7 * i truncated to a byte, restarting at 0 for each image; the
				// reading test checks this pattern as (k * 7) & 255.
				for (std::size_t i = 0; i < data.size(); ++i)
					data[i] = char(i * 7);
				// Empty samples are not put, so a trailing image without samples leaves the file
				// ending right after its record, with no padding.
				if (!data.empty())
					put(samples, data);
				// The next record starts aligned after the samples. For an empty image this is the
				// aligned end of its record.
				at = alignUp(samples + image.length);
			}
			return bytes;
		}

		void writeBytes(const std::string& path, const std::string& bytes)
		{
			// Truncates whatever an earlier case left at the same path; the temporary stream is
			// flushed and closed when the statement ends.
			std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
		}

		struct stat statOf(const std::string& path)
		{
			struct stat info{};
			// lstat describes the last name itself, not where a symbolic link leads. A failure is
			// recorded, and zeroed fields are returned.
			EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
			return info;
		}

		/// Starts the tool with standard output and error going to "NAME-stdout.txt" and
		/// "NAME-stderr.txt" of `folder`, beside a run of the tool that uses the fixture's files.
		RunResult runBeside(const std::vector<std::string>& arguments, const std::string& folder, const std::string& name)
		{
			// Separate output files keep these runs from overwriting the stdout.txt and stderr.txt
			// that a tool started in the scratch folder is still writing.
			const std::string out = folder + "/" + name + "-stdout.txt";
			const std::string err = folder + "/" + name + "-stderr.txt";
			posix_spawn_file_actions_t actions;
			posix_spawn_file_actions_init(&actions);
			posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			RunResult result;
			const pid_t pid = spawnProgram(toolPath, arguments, actions);
			const bool started = pid > 0;
			// The file actions are released whether or not the spawn succeeded, before the early
			// return.
			posix_spawn_file_actions_destroy(&actions);
			if (!started)
			{
				ADD_FAILURE() << "cannot start " << toolPath;
				return result;
			}
			int status = 0;
			// waitpid is retried when a signal interrupts it; any other failure leaves status at
			// 0.
			while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
			{
			}
			result.exitCode = exitCodeOf(status);
			result.out = readFile(out);
			result.err = readFile(err);
			return result;
		}

		int waitFor(pid_t pid)
		{
			int status = 0;
			while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
			{
			}
			return exitCodeOf(status);
		}

		// The shared tail of both bounds messages. The limits are those the tool's message states,
		// and they are not checked here.
		const std::string outsideBounds = " is outside what an image file holds: width, height and slices at most 65536 "
		                                  "each, 1 to 64 channels, at most 2147483647 samples (an extent of 0 counted as 1)";
	}

	TEST_F(ToolTest, RecoverRefusesWhatNoReaderTakesAndLeavesThePartialAsItWas)
	{
		// This valid 4 x 4 single-channel image with 32 sample bytes stands before or after each
		// damaged image, so the case also checks the image index in the message, counted from 0.
		const Image good{imageXml(4, 4, 1, 1, 5122), 32};
		const std::string junk = "bytes a damaged room holds";
		struct Case
		{
			const char* what;
			std::string bytes;
			/// The reason given after "cannot finish the recording \"...\": ".
			std::string reason;
		};
		// Each case differs from a recoverable recording in one respect. The reason shows which
		// check refuses it: a width of 70000 exceeds the bounds, while 0 channels is an invalid
		// shape rather than out of bounds.
		const std::vector<Case> cases = {
		    {"too wide", unfinished({good, {imageXml(70000, 4, 1, 1, 5122), 70000 * 4 * 2}}),
		     "image 1: shape 70000 x 4 x 1 with 1 channels" + outsideBounds},
		    {"too many channels", unfinished({good, {imageXml(4, 4, 1, 100, 5122), 4 * 4 * 100 * 2}}),
		     "image 1: shape 4 x 4 x 1 with 100 channels" + outsideBounds},
		    {"no channel", unfinished({good, {imageXml(4, 4, 1, 0, 5122), 0}}),
		     "image 1: invalid shape 4 x 4 x 1 with 0 channels"},
		    {"unknown pixel type", unfinished({{imageXml(4, 4, 1, 1, 9999), 0}, good}), "image 0: unknown pixel type 9999"},
		    {"no width", unfinished({good, good, {without(imageXml(4, 4, 1, 1, 5122), "<param name=\"width\">4</param>"), 32}}),
		     "image 2: missing or invalid \"width\""},
		    {"an image in the set's record",
		     unfinished({good}, replaced(setXml, "</properties>",
		                                 "<property name=\"image\"><param name=\"pixelType\">5122</param>"
		                                 "<param name=\"width\">0</param><param name=\"height\">4</param>"
		                                 "<param name=\"offset\">999999999</param></property>\n</properties>")),
		     "the record of the set is damaged: it holds an image block"},
		    {"a set's record without its fields", unfinished({good}, "<properties name=\"QXF\"/>"),
		     "the record of the set is damaged: it holds none of the set's fields"},
		    // Refused only when read back: the room is put back as it was, damage and all.
		    {"a version no reader knows",
		     unfinished({good}, replaced(setXml, "\"version\">1<", "\"version\">2<"), junk),
		     "unsupported version 2 (this reader knows 1)"},
		    {"no kind", unfinished({good}, without(setXml, "\t<param name=\"kind\">2</param>\n")),
		     "missing or invalid \"kind\" in the set"},
		};
		const std::string partial = scratch.file("rec.qxf.partial");
		const std::string output = scratch.file("rec.qxf");
		// Every case overwrites the same partial, and no output may ever appear, so nothing needs
		// cleaning between cases.
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			writeBytes(partial, c.bytes);
			const RunResult r = velquari({"recover", partial});
			EXPECT_EQ(r.exitCode, 3);
			EXPECT_EQ(r.err, "velquari: cannot finish the recording \"" + partial + "\": " + c.reason + "\n");
			EXPECT_EQ(r.out, "");
			// Compared with == so that a mismatch is reported without printing the binary
			// contents. The file must stay byte-identical, room included.
			EXPECT_TRUE(readFile(partial) == c.bytes) << "the partial as it was";
			EXPECT_FALSE(fs::exists(output));
		}

		// A set's record cut off before its end is damage too, said by the XML parser.
		writeBytes(partial, unfinished({good}, "<properties name=\"QXF\"><param name=\"kind\">2</param>"));
		const RunResult r = velquari({"recover", partial});
		EXPECT_EQ(r.exitCode, 3);
		const std::string start = "velquari: cannot finish the recording \"" + partial +
		                          "\": the record of the set is damaged: XML parse error at offset ";
		// rfind at position 0 tests only for a prefix, since the offset the parser reports is not
		// fixed here.
		EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
		EXPECT_FALSE(fs::exists(output));
	}

	TEST_F(ToolTest, RecoverKeepsTheImagesWithoutSamplesAtTheEndOfARecording)
	{
		struct Case
		{
			std::vector<int> widths;
		};
		// Images of 8-bit samples, one row: a width of 0 has none.
		const std::vector<Case> cases = {{{13, 0}}, {{13, 0, 0}}, {{0}}, {{0, 5, 0}}};
		const std::string partial = scratch.file("rec.qxf.partial");
		const std::string output = scratch.file("rec.qxf");
		// Every case ends with images of width 0, after images with samples or alone. For example,
		// {13, 0} writes 13 sample bytes for image 0 and ends the file at the record of image 1.
		for (const Case& c : cases)
		{
			std::vector<Image> images;
			for (int width : c.widths)
				images.push_back({imageXml(width, 1, 1, 1, 5121), std::uint64_t(width)});
			SCOPED_TRACE(::testing::Message() << c.widths.size() << " images, the last of width " << c.widths.back());
			writeBytes(partial, unfinished(images));
			// The finished file from the previous case is removed, so each case must write its
			// own.
			fs::remove(output);
			const RunResult r = velquari({"recover", partial});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			// The output name drops ".partial", and the frame count includes the images without
			// samples.
			EXPECT_EQ(r.out, "wrote " + output + " (" + std::to_string(c.widths.size()) + " frames)\n");
			std::string error;
			const std::unique_ptr<SharedImageSet> set = readImageSet(output, &error);
			ASSERT_NE(set, nullptr) << error;
			ASSERT_EQ(set->size(), int(c.widths.size()));
			for (int i = 0; i < set->size(); ++i)
			{
				EXPECT_EQ(set->get(i)->descriptor().width, c.widths[std::size_t(i)]) << i;
				const MemImage& mem = set->get(i)->mem();
				// An image of width 0 has a byteSize of 0, so this loop checks nothing for it; the
				// width check above is what shows it was kept.
				for (std::size_t k = 0; k < mem.byteSize(); ++k)
					ASSERT_EQ(static_cast<const unsigned char*>(mem.data())[k], (k * 7) & 255) << i << " sample " << k;
			}
			// A successful recover takes the partial away.
			EXPECT_FALSE(fs::exists(partial));
		}
	}

	TEST_F(ToolTest, ARecordingInProgressIsNamedByInfoAndLeftAloneByRecover)
	{
		const std::string record = scratch.file("channels.qxf");
		const std::string partial = record + ".partial";
		// A stream with a huge duration keeps recording until it is signalled. The checks below
		// read its output from the scratch folder's stdout.txt and stderr.txt.
		const pid_t pid = startProgram(toolPath, {"stream", "--duration", "1e12", "--record", record}, scratch);
		ASSERT_GT(pid, 0);
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		// Polls every 50 ms, for up to 60 s, until the stream reports frames, so that the partial
		// exists before info and recover try it.
		while (readFile(scratch.file("stderr.txt")).find("frames out") == std::string::npos &&
		       std::chrono::steady_clock::now() < giveUp)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		ASSERT_TRUE(fs::exists(partial)) << readFile(scratch.file("stderr.txt"));

		const std::string process = "being recorded by process " + std::to_string(pid);
		// runBeside keeps these runs from overwriting the output files the stream is still
		// writing.
		RunResult r = runBeside({"info", partial}, scratch.file(""), "info");
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_EQ(r.err, "velquari: cannot read the image set \"" + partial + "\": " + partial + ": an unfinished recording " +
		                     process + "; it is finished when that recording ends\n");
		r = runBeside({"recover", partial}, scratch.file(""), "recover");
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_EQ(r.err, "velquari: cannot finish the recording \"" + partial + "\": it is " + process + "\n");
		EXPECT_EQ(r.out, "");
		// The refusal leaves the unfinished file in place and creates no finished file.
		EXPECT_FALSE(fs::exists(record));
		ASSERT_TRUE(fs::exists(partial));

		// The recording, left alone, finishes as it would have.
		::kill(pid, SIGINT);
		// SIGINT ends the stream, which then finishes its own recording and exits with 0.
		EXPECT_EQ(waitFor(pid), 0) << readFile(scratch.file("stderr.txt"));
		EXPECT_EQ(readFile(scratch.file("stdout.txt")), "wrote " + record + "\n");
		std::string error;
		const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
		ASSERT_NE(set, nullptr) << error;
		EXPECT_GT(set->size(), 0);
		EXPECT_FALSE(fs::exists(partial));
	}

	TEST_F(ToolTest, RecoverPutsNoFileOfAnotherUserInPlaceNorFollowsTheirLinks)
	{
		// chown and lchown to another uid need root, so other users skip the test.
		if (::geteuid() != 0)
			GTEST_SKIP() << "files of another user are made as root";
		const std::string bytes = unfinished({{imageXml(4, 4, 1, 1, 5122), 32}});
		const std::string shared = scratch.file("shared");
		const std::string rootOnly = scratch.file("rootonly");
		fs::create_directory(shared);
		fs::create_directory(rootOnly);
		// shared is world-writable with the sticky bit set; rootOnly is open only to its owner. A
		// file put into rootOnly through shared would mean the tool followed the link into it.
		ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
		ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);

		// Another user's, with a name of theirs that would reach the finished file.
		const std::string theirs = shared + "/u.qxf.partial";
		writeBytes(theirs, bytes);
		ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
		// theirs also has a second name, yet its expected reason is the owner, so the owner check
		// is reported first for it.
		ASSERT_EQ(::link(theirs.c_str(), (shared + "/kept").c_str()), 0);
		// This user's with a second name.
		const std::string linked = scratch.file("twice.qxf.partial");
		writeBytes(linked, bytes);
		ASSERT_EQ(::link(linked.c_str(), scratch.file("second").c_str()), 0);
		// This user's, reached through another user's link in the shared folder.
		const std::string secret = rootOnly + "/secret.qxf.partial";
		writeBytes(secret, bytes);
		ASSERT_EQ(::symlink(rootOnly.c_str(), (shared + "/d").c_str()), 0);
		// The link d belongs to the other user and leads into rootOnly; the third case reaches
		// secret through it.
		ASSERT_EQ(::lchown((shared + "/d").c_str(), kNobody, kNobody), 0);

		struct Case
		{
			std::string input;
			std::string output;
			std::string reason;
		};
		const std::vector<Case> cases = {
		    {theirs, rootOnly + "/u.qxf",
		     "it belongs to another user (uid 65534), whose file is not put in place; recover a copy of it"},
		    {linked, scratch.file("twice.qxf"), "it has 2 names, and the others would reach the file put in place; recover a copy of it"},
		    {shared + "/d/secret.qxf.partial", shared + "/out.qxf",
		     "it is a symbolic link in a sticky folder that others may write to, and it belongs to neither this user nor "
		     "the folder's owner: it is not followed"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.input);
			// Comparing inode, owner, link count and bytes before and after shows the input was
			// not replaced, given a new owner, relinked or rewritten.
			const struct stat before = statOf(c.input);
			const RunResult r = velquari({"recover", c.input, "--output", c.output});
			EXPECT_EQ(r.exitCode, 3);
			EXPECT_EQ(r.err, "velquari: cannot finish the recording \"" + c.input + "\": " + c.reason + "\n");
			const struct stat after = statOf(c.input);
			EXPECT_EQ(after.st_ino, before.st_ino);
			EXPECT_EQ(after.st_uid, before.st_uid);
			EXPECT_EQ(after.st_nlink, before.st_nlink);
			EXPECT_TRUE(readFile(c.input) == bytes);
			EXPECT_FALSE(fs::exists(c.output));
		}
		// Only secret remains in rootOnly: nothing was written there, not even the output the
		// first case asked for.
		EXPECT_EQ(Velquari::Testing::sortedNames(rootOnly), std::vector<std::string>{"secret.qxf.partial"});
	}

	TEST_F(ToolTest, RecoverRefusesAnOutputOnAnotherFileSystemBeforeItChangesAnything)
	{
		const std::string elsewhere = "/dev/shm";
		struct stat here{}, there{};
		// Runs only when /dev/shm exists and lies on a different device from the scratch folder.
		if (::stat(scratch.file("").c_str(), &here) != 0 || ::stat(elsewhere.c_str(), &there) != 0 || here.st_dev == there.st_dev)
			GTEST_SKIP() << "no second file system to write to";
		const std::string bytes = unfinished({{imageXml(4, 4, 1, 1, 5122), 32}, {imageXml(4, 4, 1, 1, 5122), 32}});
		const std::string partial = scratch.file("rec.qxf.partial");
		writeBytes(partial, bytes);
		// The pid in the name keeps parallel runs apart in the shared /dev/shm.
		const std::string output = elsewhere + "/velquari-recover-test-" + std::to_string(::getpid()) + ".qxf";
		const RunResult r = velquari({"recover", partial, "--output", output});
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_EQ(r.err, "velquari: cannot finish the recording \"" + partial + "\": \"" + output +
		                     "\" is on another file system, where the recording cannot be moved; recover it beside the "
		                     "recording and copy it there\n");
		EXPECT_TRUE(readFile(partial) == bytes);
		EXPECT_FALSE(fs::exists(output));
		// Removes the output in case a failing run made one, and ignores the error when there is
		// none.
		std::error_code ignored;
		fs::remove(output, ignored);
	}

	TEST_F(ToolTest, RecoverRefusesAnOutputOnAnotherMountOfTheSameFileSystemBeforeItChangesAnything)
	{
		// A bind mount shares the recording's device number, yet the kernel renames nothing across
		// mounts: the move would fail after the header was written.
		const std::string probe = "unshare -m true 2>/dev/null";
		// The probe runs true in a new mount namespace; a non-zero status skips the test.
		if (std::system(probe.c_str()) != 0)
			GTEST_SKIP() << "this process cannot make a mount namespace of its own to bind-mount a folder in";
		const std::string bytes = unfinished({{imageXml(4, 4, 1, 1, 5122), 32}, {imageXml(4, 4, 1, 1, 5122), 32}});
		const std::string partial = scratch.file("rec.qxf.partial");
		writeBytes(partial, bytes);
		const std::string under = scratch.file("under");
		const std::string mounted = scratch.file("mounted");
		fs::create_directory(under);
		fs::create_directory(mounted);
		const std::string output = mounted + "/rec.qxf";
		// In the new namespace, under is bind-mounted onto mounted, and exec makes the tool's exit
		// status the shell's. "sh" fills $0, so $1 to $5 are under, mounted, the tool, the partial
		// and the output.
		const RunResult r = run("/usr/bin/unshare", {"-m", "sh", "-c",
		                                             "mount --bind \"$1\" \"$2\" && exec \"$3\" recover \"$4\" --output \"$5\"",
		                                             "sh", under, mounted, toolPath, partial, output},
		                        scratch);
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_EQ(r.err, "velquari: cannot finish the recording \"" + partial + "\": \"" + output +
		                     "\" is on another mount of the recording's file system, where the recording cannot be moved; "
		                     "recover it beside the recording and copy it there\n");
		EXPECT_TRUE(readFile(partial) == bytes);
		// The mount exists only inside that namespace. An empty under shows nothing was written
		// through the mount, and an empty mounted shows nothing was written to the folder itself.
		EXPECT_TRUE(fs::is_empty(under));
		EXPECT_TRUE(fs::is_empty(mounted));
	}
}
