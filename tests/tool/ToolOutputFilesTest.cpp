// Where the tool's outputs go when the path is no plain file: device nodes, FIFOs, links, full
// disks, folders that take no file; and recordings ended by a signal. Device nodes and FIFOs are
// made in the test's scratch folder, never used from the system's /dev.
#include "ToolFixture.h"

#include "support/ScratchFileSystem.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;
		using Velquari::Testing::FileSizeLimit;
		using Velquari::Testing::SmallFileSystem;
		using Velquari::Testing::sortedNames;

		bool makeNode(const std::string& path, mode_t type, unsigned major, unsigned minor)
		{
			return ::mknod(path.c_str(), type | 0600, makedev(major, minor)) == 0;
		}

		/// Starts the tool with standard error into a pipe, whose read end comes back in
		/// `errorPipe`, and standard output into "stdout.txt" of `scratch`.
		pid_t startWithErrorPipe(const std::vector<std::string>& arguments, const ScratchDirectory& scratch,
		                         int& errorPipe)
		{
			int fds[2];
			if (::pipe(fds) != 0)
				return -1;
			posix_spawn_file_actions_t actions;
			posix_spawn_file_actions_init(&actions);
			posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, scratch.file("stdout.txt").c_str(),
			                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
			posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
			posix_spawn_file_actions_addclose(&actions, fds[0]);
			const pid_t pid = spawnProgram(toolPath, arguments, actions);
			posix_spawn_file_actions_destroy(&actions);
			::close(fds[1]);
			errorPipe = fds[0];
			return pid;
		}

		/// Until the tool says frames came out (a bound for a machine too slow for any).
		void waitForFramesOut(const ScratchDirectory& scratch)
		{
			const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (readFile(scratch.file("stderr.txt")).find("frames out") == std::string::npos &&
			       std::chrono::steady_clock::now() < giveUp)
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}

		int waitFor(pid_t pid)
		{
			int status = 0;
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			{
			}
			return exitCodeOf(status);
		}
	}

	TEST_F(ToolTest, RunWritesThroughDevicesFifosAndLinksAndLeavesThemAsTheyWere)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string null = scratch.file("null");
		const std::string full = scratch.file("full");
		const std::string block = scratch.file("disk");
		if (!makeNode(null, S_IFCHR, 1, 3) || !makeNode(full, S_IFCHR, 1, 7) || !makeNode(block, S_IFBLK, 7, 0))
			GTEST_SKIP() << "device nodes cannot be made here (not root?)";
		const std::string fifo = scratch.file("pipe");
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		fs::create_directories(scratch.file("data"));
		const std::string target = writeText("old", "data/target.qxf");
		const std::string link = scratch.file("link.qxf");
		const std::string fullLink = scratch.file("full-link");
		fs::create_symlink("data/target.qxf", link);
		fs::create_symlink("full", fullLink);
		const std::string output = scratch.file("out.qxf");

		struct Case
		{
			std::string name;
			std::vector<std::string> outputs;
			int exitCode;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"null device", {"--output", null, "--png", null}, 0, ""},
		    {"link to a file", {"--output", link}, 0, ""},
		    {"full device", {"--output", full}, 3,
		     "velquari: cannot write the image set \"" + full + "\": " + full + ": write error: No space left on device\n"},
		    {"link to a full device", {"--output", output, "--png", fullLink}, 3,
		     "velquari: cannot write the PNG image \"" + fullLink + "\": " + fullLink +
		         ": write error: No space left on device\n"},
		    {"fifo without a reader", {"--output", fifo}, 3,
		     "velquari: cannot write the image set \"" + fifo + "\": " + fifo + ": the FIFO has no reader\n"},
		    {"block device", {"--output", block}, 3,
		     "velquari: cannot write the image set \"" + block + "\": it is a block device\n"},
		    {"folder taking no file", {"--output", "/proc/version"}, 3,
		     "velquari: cannot write the image set \"/proc/version\": cannot create a file beside it: "},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::vector<std::string> arguments{"run", "Beamforming", "--input", input};
			arguments.insert(arguments.end(), c.outputs.begin(), c.outputs.end());
			const RunResult r = velquari(arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			if (c.exitCode != 0)
			{
				EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
			}
		}
		for (const std::string& node : {null, full})
			EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node))) << node;
		EXPECT_TRUE(fs::is_block_file(fs::symlink_status(block)));
		EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
		for (const std::string& l : {link, fullLink})
			EXPECT_TRUE(fs::is_symlink(l)) << l;
		EXPECT_TRUE(readImageSet(target)) << "the link's target holds the result";
		EXPECT_EQ(sortedNames(scratch.file("")),
		          (std::vector<std::string>{"channels.qxf", "data", "disk", "full", "full-link", "link.qxf", "null",
		                                    "out.qxf", "pipe", "stderr.txt", "stdout.txt"}));
		EXPECT_EQ(sortedNames(scratch.file("data")), std::vector<std::string>{"target.qxf"});
	}

	TEST_F(ToolTest, PngOntoAFullDiskFailsWithTheReasonAndLeavesNoPartialFile)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::optional<SmallFileSystem> small = SmallFileSystem::mount(scratch.file("small"), 12 * 1024);
		if (!small)
			GTEST_SKIP() << "no small file system can be mounted here (not root?)";
		const std::string folder = small->path().string();
		const std::string png = folder + "/bmode.png";
		writeText("previous", "small/bmode.png");

		struct Case
		{
			std::string name;
			std::vector<std::string> arguments;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"run", {"run", "Beamforming", "--input", input, "--output", scratch.file("out.qxf"), "--png", png},
		     "velquari: cannot write the PNG image \"" + png + "\": " + png + ": write error: No space left on device\n"},
		    {"every frame of a stream", {"stream", "--frames", "2", "--every", "1", "--png", png},
		     "velquari: cannot write the PNG image \"" + folder +
		         "/bmode-000001.png\": write error: No space left on device\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, 3) << r.err;
			EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
			EXPECT_EQ(r.out.find("wrote " + png), std::string::npos) << r.out;
			EXPECT_EQ(readFile(png), "previous");
			EXPECT_EQ(sortedNames(folder), std::vector<std::string>{"bmode.png"});
		}
	}

	TEST_F(ToolTest, AScreenshotOntoAFullDeviceFailsWithTheReason)
	{
		const std::string full = scratch.file("full");
		if (!makeNode(full, S_IFCHR, 1, 7))
			GTEST_SKIP() << "device nodes cannot be made here (not root?)";
		const RunResult r = velquari({"gui", "--frames", "1", "--screenshot", full});
		EXPECT_EQ(r.exitCode, 3) << r.err;
		EXPECT_NE(r.err.find("velquari: cannot write the PNG image \"" + full + "\": write error: No space left on device\n"),
		          std::string::npos)
		    << r.err;
		EXPECT_TRUE(fs::is_character_file(fs::symlink_status(full)));
	}

	TEST_F(ToolTest, ARecordingPastAFileSizeLimitFailsAndLeavesNoPartialFile)
	{
		const std::string record = scratch.file("channels.qxf");
		RunResult r;
		{
			// Recording stands in for a full disk where no small file system can be mounted.
			const FileSizeLimit limit(1 << 20);
			r = velquari({"stream", "--frames", "3", "--record", record});
		}
		EXPECT_EQ(r.exitCode, 3) << r.err;
		EXPECT_NE(r.err.find("velquari: cannot write the image set \"" + record + "\": write error: File too large\n"),
		          std::string::npos)
		    << r.err;
		EXPECT_EQ(sortedNames(scratch.file("")), (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
	}

	TEST_F(ToolTest, StreamRefusesRecordingsThatCannotBeWrittenBeforeStreaming)
	{
		const std::string null = scratch.file("null");
		if (!makeNode(null, S_IFCHR, 1, 3))
			GTEST_SKIP() << "device nodes cannot be made here (not root?)";
		const std::string fifo = scratch.file("pipe");
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		const std::string nullLink = scratch.file("link");
		fs::create_symlink("null", nullLink);
		struct Case
		{
			std::string path;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {null, "velquari: cannot write the image set \"" + null +
		               "\": a recording is written as the frames come and needs a regular file or a new path, not a "
		               "character device\n"},
		    {nullLink, "velquari: cannot write the image set \"" + nullLink +
		                   "\": a recording is written as the frames come and needs a regular file or a new path, not "
		                   "a character device\n"},
		    {fifo, "velquari: cannot write the image set \"" + fifo +
		               "\": a recording is written as the frames come and needs a regular file or a new path, not a "
		               "FIFO\n"},
		    {"/proc/version", "velquari: cannot write the image set \"/proc/version\": cannot create a file beside it: "},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.path);
			const RunResult r = velquari({"stream", "--frames", "1", "--record", c.path});
			EXPECT_EQ(r.exitCode, 3) << r.err;
			EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
			EXPECT_EQ(r.out, "");
		}
		EXPECT_TRUE(fs::is_character_file(fs::symlink_status(null)));
		EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
		EXPECT_TRUE(fs::is_symlink(nullLink));
	}

	TEST_F(ToolTest, ASignalEndsARecordingRunWithEveryFrameRecordedSoFar)
	{
		// SIGHUP: the terminal closed; SIGQUIT: Ctrl-\\.
		const std::vector<std::pair<int, std::string>> signals = {
		    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
		for (const auto& [signal, name] : signals)
		{
			SCOPED_TRACE(name);
			const std::string record = scratch.file("channels.qxf");
			std::filesystem::remove(record);
			// Longer than the clock holds in nanoseconds: runs until the signal.
			const pid_t pid = startProgram(toolPath, {"stream", "--duration", "1e12", "--record", record}, scratch);
			ASSERT_GT(pid, 0);
			// Once frames come out (a bound for a machine too slow for any).
			const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (readFile(scratch.file("stderr.txt")).find("frames out") == std::string::npos &&
			       std::chrono::steady_clock::now() < giveUp)
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			::kill(pid, signal);
			const int exitCode = waitFor(pid);
			const std::string err = readFile(scratch.file("stderr.txt"));
			EXPECT_EQ(exitCode, 0) << err;
			EXPECT_NE(err.find("[stream] " + name + " after "), std::string::npos) << err;
			EXPECT_EQ(readFile(scratch.file("stdout.txt")), "wrote " + record + "\n");
			std::string error;
			const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
			ASSERT_NE(set, nullptr) << error;
			// Every emitted frame, as the summary counts them.
			const std::size_t emitted = err.find("the stream emitted ");
			ASSERT_NE(emitted, std::string::npos) << err;
			EXPECT_EQ(std::to_string(set->size()), err.substr(emitted + 19, err.find(' ', emitted + 19) - emitted - 19));
			for (int i = 0; i < set->size(); ++i)
				EXPECT_NE(set->get(i)->components().byId("FrameAcquisition"), nullptr) << i;
		}
	}

	TEST_F(ToolTest, ARecordingEndedByTheTerminalClosingIsKept)
	{
		// The terminal that closed takes standard error with it: what the tool says then goes
		// nowhere, and the recording is finished all the same.
		const std::string record = scratch.file("channels.qxf");
		int errorPipe = -1;
		const pid_t pid = startWithErrorPipe({"stream", "--duration", "1e12", "--record", record}, scratch, errorPipe);
		ASSERT_GT(pid, 0);
		std::string err;
		char buffer[4096];
		ssize_t count = 0;
		while (err.find("frames out") == std::string::npos && (count = ::read(errorPipe, buffer, sizeof buffer)) > 0)
			err.append(buffer, std::size_t(count));
		::close(errorPipe);
		::kill(pid, SIGHUP);
		EXPECT_EQ(waitFor(pid), 0) << err;
		EXPECT_EQ(readFile(scratch.file("stdout.txt")), "wrote " + record + "\n");
		std::string error;
		const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
		ASSERT_NE(set, nullptr) << error;
		EXPECT_GT(set->size(), 0);
	}

	TEST_F(ToolTest, ARecordingThatWasNeverFinishedIsNamedByInfoAndFinishedByRecover)
	{
		const std::string record = scratch.file("channels.qxf");
		const pid_t pid = startProgram(toolPath, {"stream", "--duration", "1e12", "--record", record}, scratch);
		ASSERT_GT(pid, 0);
		waitForFramesOut(scratch);
		// A signal that cannot be caught: the file being written stays as it is.
		::kill(pid, SIGKILL);
		EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
		const std::string partial = record + ".partial";
		ASSERT_TRUE(fs::exists(partial)) << readFile(scratch.file("stderr.txt"));
		RunResult r = velquari({"info", partial});
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_EQ(r.err, "velquari: cannot read the image set \"" + partial + "\": " + partial +
		                     ": an unfinished recording (it ended before its header was written): \"velquari recover " +
		                     partial + "\" finishes it\n");

		// Finished where it was meant to go, never over a file that is there.
		writeText("previous", "channels.qxf");
		r = velquari({"recover", partial});
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_EQ(r.err, "velquari: cannot finish the recording \"" + partial + "\": \"" + record +
		                     "\" exists, and nothing is replaced\n");
		EXPECT_EQ(readFile(record), "previous");
		fs::remove(record);
		r = velquari({"recover", partial});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		const std::string start = "wrote " + record + " (";
		ASSERT_EQ(r.out.rfind(start, 0), 0u) << r.out;
		const std::string frames = r.out.substr(start.size(), r.out.find(' ', start.size()) - start.size());
		EXPECT_EQ(r.out.substr(start.size() + frames.size()), " frames)\n");
		std::string error;
		const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
		ASSERT_NE(set, nullptr) << error;
		EXPECT_EQ(std::to_string(set->size()), frames);
		EXPECT_GT(set->size(), 0);
		for (int i = 0; i < set->size(); ++i)
			EXPECT_NE(set->get(i)->components().byId("FrameAcquisition"), nullptr) << i;
		EXPECT_FALSE(fs::exists(partial));

		const std::string other = writeText("not a recording", "other.bin");
		r = velquari({"recover", other});
		EXPECT_EQ(r.exitCode, 2);
		EXPECT_EQ(r.err, "velquari: \"" + other + "\" does not end in \".partial\": name the finished file with --output\n");

		// Once recovered, nothing is left to recover, and the finished file stays where it is.
		const std::string finished = readFile(record);
		struct stat before{};
		ASSERT_EQ(::stat(record.c_str(), &before), 0);
		const std::string elsewhere = scratch.file("elsewhere.qxf");
		const std::string refused = "velquari: \"" + record + "\" is a finished image file: there is nothing to recover "
		                            "(\"velquari info " + record + "\" reads it)\n";
		struct Case
		{
			std::vector<std::string> arguments;
			int exitCode;
			std::string err;
		};
		const std::vector<Case> cases = {
		    {{"recover", partial}, 3, "velquari: cannot finish the recording \"" + partial + "\": it does not exist\n"},
		    {{"recover", record, "--output", elsewhere}, 2, refused},
		    {{"recover", record, "--output", record}, 2, refused},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.arguments[1] + (c.arguments.size() > 2 ? " to " + c.arguments[3] : ""));
			r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, c.exitCode);
			EXPECT_EQ(r.err, c.err);
			EXPECT_EQ(r.out, "");
			struct stat after{};
			ASSERT_EQ(::stat(record.c_str(), &after), 0) << "the finished file keeps its name";
			EXPECT_EQ(after.st_ino, before.st_ino);
			EXPECT_TRUE(readFile(record) == finished);
			EXPECT_FALSE(fs::exists(elsewhere));
			EXPECT_FALSE(fs::exists(partial));
		}
	}

	TEST_F(ToolTest, ARecordingIsKeptWhenTheRunFailsAfterItsFrames)
	{
		// The folder of the numbered PNGs goes once the first is written: the next write fails.
		fs::create_directories(scratch.file("frames"));
		const std::string record = scratch.file("channels.qxf");
		const std::string png = scratch.file("frames/bmode.png");
		const pid_t pid =
		    startProgram(toolPath, {"stream", "--duration", "1e12", "--every", "1", "--png", png, "--record", record}, scratch);
		ASSERT_GT(pid, 0);
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		while (!fs::exists(scratch.file("frames/bmode-000001.png")) && std::chrono::steady_clock::now() < giveUp)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		// The tool goes on writing a PNG a frame, so one can come while the folder is emptied and its
		// removal fails: the folder is emptied again until it is gone.
		std::error_code notRemoved;
		while (fs::remove_all(scratch.file("frames"), notRemoved) == static_cast<std::uintmax_t>(-1) &&
		       std::chrono::steady_clock::now() < giveUp)
			notRemoved.clear();
		ASSERT_FALSE(fs::exists(scratch.file("frames"))) << notRemoved.message();
		writeText("a file where the folder was", "frames");
		const int exitCode = waitFor(pid);
		const std::string err = readFile(scratch.file("stderr.txt"));
		EXPECT_EQ(exitCode, 3) << err;
		const std::string pngError = "velquari: cannot write the PNG image \"" + scratch.file("frames/bmode-");
		EXPECT_NE(err.find(pngError), std::string::npos) << err;
		const std::string out = readFile(scratch.file("stdout.txt"));
		EXPECT_NE(out.find("wrote " + record + "\n"), std::string::npos) << out;
		const std::string finishing = "[stream] finishing the recording of ";
		const std::size_t at = err.find(finishing);
		ASSERT_NE(at, std::string::npos) << err;
		std::string error;
		const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
		ASSERT_NE(set, nullptr) << error;
		EXPECT_GT(set->size(), 0);
		EXPECT_EQ(err.substr(at + finishing.size(), err.find(' ', at + finishing.size()) - at - finishing.size()),
		          std::to_string(set->size()));
	}

	TEST_F(ToolTest, SignalsInARowWhileARecordingIsFinishedLoseNothing)
	{
		// After the first signal, every kind again and again until the tool ends: through stopping
		// the stream and the whole finish.
		const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
		int finishes = 0;
		for (const int first : signals)
		{
			SCOPED_TRACE(first);
			const std::string record = scratch.file("channels.qxf");
			fs::remove(record);
			const pid_t pid = startProgram(toolPath, {"stream", "--duration", "1e12", "--record", record}, scratch);
			ASSERT_GT(pid, 0);
			waitForFramesOut(scratch);
			::kill(pid, first);
			int status = 0;
			int sent = 0;
			pid_t ended = 0;
			while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0)
			{
				for (const int signal : signals)
					::kill(pid, signal);
				sent += int(signals.size());
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
			ASSERT_EQ(ended, pid);
			const std::string err = readFile(scratch.file("stderr.txt"));
			EXPECT_EQ(exitCodeOf(status), 0) << err << sent << " signals sent";
			EXPECT_EQ(readFile(scratch.file("stdout.txt")), "wrote " + record + "\n");
			std::string error;
			const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
			ASSERT_NE(set, nullptr) << error;
			const std::size_t emitted = err.find("the stream emitted ");
			ASSERT_NE(emitted, std::string::npos) << err;
			EXPECT_EQ(std::to_string(set->size()), err.substr(emitted + 19, err.find(' ', emitted + 19) - emitted - 19));
			EXPECT_GT(sent, 0);
			++finishes;
		}
		EXPECT_EQ(finishes, 4);
	}

	TEST_F(ToolTest, ARecordingOnAFullDiskKeepsTheFramesWrittenBefore)
	{
		// About 2.9 MB a frame: a few fit.
		constexpr std::uint64_t kRoom = 12 << 20;
		for (const bool smallDisk : {false, true})
		{
			SCOPED_TRACE(smallDisk ? "full disk" : "file size limit");
			const std::optional<SmallFileSystem> small =
			    smallDisk ? SmallFileSystem::mount(scratch.file("small"), kRoom) : std::nullopt;
			if (smallDisk && !small)
				GTEST_SKIP() << "no small file system can be mounted here (not root?)";
			RunResult r;
			std::string record = scratch.file("channels.qxf");
			if (smallDisk)
			{
				record = (small->path() / "channels.qxf").string();
				r = velquari({"stream", "--frames", "20", "--record", record});
			}
			else
			{
				const FileSizeLimit limit(kRoom);
				r = velquari({"stream", "--frames", "20", "--record", record});
			}
			EXPECT_EQ(r.exitCode, 3) << r.err;
			const std::string start = "velquari: cannot write the image set \"" + record + "\": write error: " +
			                          (smallDisk ? "No space left on device" : "File too large") + "; it keeps the ";
			const std::size_t at = r.err.find(start);
			ASSERT_NE(at, std::string::npos) << r.err;
			const std::size_t count = at + start.size();
			const std::string kept = r.err.substr(count, r.err.find(' ', count) - count);
			EXPECT_EQ(r.err.substr(count + kept.size()), " frames recorded before\n") << r.err;
			// Every frame written before the disk filled is kept: none gives up its room to the header.
			EXPECT_NE(r.err.find("[stream] finishing the recording of " + kept + " frames\n"), std::string::npos) << r.err;
			EXPECT_EQ(r.out, "");
			std::string error;
			const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
			ASSERT_NE(set, nullptr) << error;
			EXPECT_EQ(std::to_string(set->size()), kept);
			EXPECT_GT(set->size(), 0);
			for (int i = 0; i < set->size(); ++i)
				EXPECT_NE(set->get(i)->components().byId("FrameAcquisition"), nullptr) << i;
			EXPECT_EQ(sortedNames(fs::path(record).parent_path()).size(), smallDisk ? 1u : 3u)
			    << "nothing beside it but the test's own";
		}
	}

	TEST_F(ToolTest, SmallerOutputAndInputErrors)
	{
		struct Case
		{
			std::string name;
			std::vector<std::string> arguments;
			int exitCode;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"empty layout", {"stream", "--layout", ""}, 2,
		     "velquari: --layout: \"\" is no layout; give the axes of memory x, y and z as a permutation of channels, "
		     "samples and events, such as samples,channels,events\n"},
		    {"info of a folder", {"info", scratch.file("")}, 3,
		     "velquari: cannot read the image set \"" + scratch.file("") + "\": " + scratch.file("") + ": it is a folder\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
		}
	}
}
