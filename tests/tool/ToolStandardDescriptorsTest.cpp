// The programs started as a careless script or a service manager may start them: standard input,
// output or error closed, or a log pipe whose reader went away.
#include "ToolFixture.h"

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		/// What a standard descriptor of a started program is: closed, its usual file (/dev/null
		/// for input, "stdout.txt" and "stderr.txt" of the scratch folder for output and error),
		/// or a copy of a descriptor of this process (any other value).
		constexpr int kClosed = -2;
		constexpr int kUsual = -1;
		using Standard = std::array<int, 3>;

		std::string describe(const Standard& standard)
		{
			std::string text;
			for (int fd = 0; fd < 3; ++fd)
				text += std::to_string(fd) + (standard[fd] == kClosed ? ":closed " : standard[fd] == kUsual ? ":file " : ":pipe ");
			return text;
		}

		/// Starts `program` with `arguments` and its descriptors 0 to 2 as `standard` says; -1
		/// when it cannot be started.
		pid_t startWith(const std::string& program, const std::vector<std::string>& arguments,
		                const ScratchDirectory& scratch, const Standard& standard)
		{
			const std::string usual[3] = {"/dev/null", scratch.file("stdout.txt"), scratch.file("stderr.txt")};
			posix_spawn_file_actions_t actions;
			posix_spawn_file_actions_init(&actions);
			for (int fd = 0; fd < 3; ++fd)
			{
				if (standard[fd] >= 0)
				{
					posix_spawn_file_actions_adddup2(&actions, standard[fd], fd);
					continue;
				}
				// Opened first, so that the close finds it open whatever this process has there.
				posix_spawn_file_actions_addopen(&actions, fd, usual[fd].c_str(),
				                                 fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
				if (standard[fd] == kClosed)
					posix_spawn_file_actions_addclose(&actions, fd);
			}
			const pid_t pid = spawnProgram(program, arguments, actions);
			posix_spawn_file_actions_destroy(&actions);
			return pid;
		}

		int waitFor(pid_t pid)
		{
			int status = 0;
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			{
			}
			return exitCodeOf(status);
		}

		int runWith(const std::string& program, const std::vector<std::string>& arguments,
		            const ScratchDirectory& scratch, const Standard& standard)
		{
			const pid_t pid = startWith(program, arguments, scratch, standard);
			if (pid < 0)
			{
				ADD_FAILURE() << "cannot start " << program;
				return -1;
			}
			return waitFor(pid);
		}

		/// Bytes on disk of `path` (a recording's room for its header is a hole: not counted).
		std::uint64_t bytesOnDisk(const std::string& path)
		{
			struct stat status{};
			return ::stat(path.c_str(), &status) == 0 ? std::uint64_t(status.st_blocks) * 512 : 0;
		}

		/// Closed standard input and error (`<&- 2>&-`), output and error (`>&- 2>&-`), and all three.
		const std::vector<Standard> kClosedForms = {
		    {kClosed, kUsual, kClosed}, {kUsual, kClosed, kClosed}, {kClosed, kClosed, kClosed}};
	}

	TEST_F(ToolTest, ProgramsWithClosedStandardDescriptorsWriteWhatTheyWriteOtherwise)
	{
		const std::string channels = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		Properties beamforming("Beamforming");
		beamforming.setParam("outputSize", Eigen::Vector2i(32, 1024));
		const std::string beamformingXml = writeXml(beamforming, "beamforming.xml");
		const std::string beamformed = scratch.file("beamformed.qxf");
		const RunResult bf =
		    velquari({"run", "Beamforming", "--config", beamformingXml, "--input", channels, "--output", beamformed});
		ASSERT_EQ(bf.exitCode, 0) << bf.err;

		struct Case
		{
			std::string name;
			std::string program;
			/// The arguments with "OUT" for the file written.
			std::vector<std::string> arguments;
		};
		const std::vector<Case> cases = {
		    {"run", toolPath, {"run", "Beamforming", "then", "EnvelopeDetection", "--input", channels, "--output", "OUT"}},
		    {"envelope-config", ENVELOPE_CONFIG, {beamformed, "OUT"}},
		    {"quorvane-example-data", EXAMPLE_DATA, {"--output", "OUT", "--events", "2"}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const auto arguments = [&](const std::string& out) {
				std::vector<std::string> a = c.arguments;
				for (std::string& s : a)
					if (s == "OUT")
						s = out;
				return a;
			};
			// What the program writes with its standard descriptors open.
			const std::string reference = scratch.file(c.name + "-reference");
			const RunResult r = run(c.program, arguments(reference), scratch);
			ASSERT_EQ(r.exitCode, 0) << r.err;
			const std::string expected = readFile(reference);
			ASSERT_FALSE(expected.empty());
			for (const Standard& standard : kClosedForms)
			{
				SCOPED_TRACE(describe(standard));
				const std::string out = scratch.file(c.name + "-closed");
				fs::remove(out);
				EXPECT_EQ(runWith(c.program, arguments(out), scratch, standard), 0);
				EXPECT_TRUE(readFile(out) == expected) << "the file written differs from the one written otherwise";
			}
		}
	}

	TEST_F(ToolTest, ARecordingWithClosedStandardDescriptorsIsKeptWhole)
	{
		for (const Standard& standard : kClosedForms)
		{
			SCOPED_TRACE(describe(standard));
			const std::string record = scratch.file("closed.qxf");
			fs::remove(record);
			EXPECT_EQ(runWith(toolPath, {"stream", "--frames", "3", "--record", record}, scratch, standard), 0);
			std::string error;
			const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
			ASSERT_NE(set, nullptr) << error;
			EXPECT_GE(set->size(), 3);
			for (int i = 0; i < set->size(); ++i)
				EXPECT_NE(set->get(i)->components().byId("FrameAcquisition"), nullptr) << i;
		}
	}

	TEST_F(ToolTest, ARecordingWithClosedStandardDescriptorsKilledIsRecoveredWhole)
	{
		for (const Standard& standard : kClosedForms)
		{
			SCOPED_TRACE(describe(standard));
			const std::string record = scratch.file("killed.qxf");
			const std::string partial = record + ".partial";
			fs::remove(record);
			fs::remove(partial);
			const pid_t pid = startWith(toolPath, {"stream", "--duration", "1e12", "--record", record}, scratch, standard);
			ASSERT_GT(pid, 0);
			// Frames recorded over a few of the tool's progress lines (one each half second once
			// frames come out), which it writes to what it has as standard error; a bound for a
			// machine too slow for any.
			const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
			std::optional<std::chrono::steady_clock::time_point> firstFrames;
			while (std::chrono::steady_clock::now() < giveUp)
			{
				// About four frames of the built-in stream (128 channels, 1329 samples, 11 events, int16:
				// 3.7 MB each).
				if (!firstFrames && bytesOnDisk(partial) > (16u << 20))
					firstFrames = std::chrono::steady_clock::now();
				if (firstFrames && std::chrono::steady_clock::now() - *firstFrames > std::chrono::seconds(2))
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			::kill(pid, SIGKILL);
			EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
			ASSERT_TRUE(firstFrames) << "no frames were recorded";

			const RunResult recovered = velquari({"recover", partial});
			ASSERT_EQ(recovered.exitCode, 0) << recovered.err;
			std::string error;
			const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
			ASSERT_NE(set, nullptr) << error;
			EXPECT_GE(set->size(), 3);
			EXPECT_EQ(recovered.out, "wrote " + record + " (" + std::to_string(set->size()) + " frames)\n");
			for (int i = 0; i < set->size(); ++i)
				EXPECT_NE(set->get(i)->components().byId("FrameAcquisition"), nullptr) << i;
		}
	}

	TEST_F(ToolTest, ARunWhoseLogPipeClosesAtOnceWritesItsOutput)
	{
		const std::string channels = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::vector<std::string> chain = {"run", "Beamforming", "then", "EnvelopeDetection", "--input", channels,
		                                        "--output"};
		const std::string reference = scratch.file("reference.qxf");
		std::vector<std::string> arguments = chain;
		arguments.push_back(reference);
		const RunResult r = velquari(arguments);
		ASSERT_EQ(r.exitCode, 0) << r.err;
		ASSERT_NE(r.err.find("[progress] "), std::string::npos) << "the run writes no progress line: " << r.err;
		const std::string expected = readFile(reference);

		// `2>&1 | head -0` and `2>&1 >out | head -0` of a shell.
		for (const bool outputToo : {false, true})
		{
			SCOPED_TRACE(outputToo ? "standard output and error into the pipe" : "standard error into the pipe");
			const std::string output = scratch.file("output.qxf");
			fs::remove(output);
			arguments = chain;
			arguments.push_back(output);
			int fds[2];
			ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
			// Its reader gone before the tool writes anything.
			::close(fds[0]);
			const Standard standard = {kUsual, outputToo ? fds[1] : kUsual, fds[1]};
			const pid_t pid = startWith(toolPath, arguments, scratch, standard);
			::close(fds[1]);
			ASSERT_GT(pid, 0);
			EXPECT_EQ(waitFor(pid), 0);
			EXPECT_TRUE(readFile(output) == expected) << "the output differs from the run's with its log";
			if (!outputToo)
			{
				EXPECT_EQ(readFile(scratch.file("stdout.txt")), "wrote " + output + "\n");
			}
		}
	}
}
