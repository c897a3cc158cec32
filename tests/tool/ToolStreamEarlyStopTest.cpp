// A stream stopped by a signal before its first frame came out of the chain: what it says, how
// it ends and what becomes of the file it was to record, here an older recording.
#include "ToolFixture.h"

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
		using Clock = std::chrono::steady_clock;

		int waitFor(pid_t pid)
		{
			int status = 0;
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			{
			}
			return exitCodeOf(status);
		}

		/// Whether `pid` has the plug-in mapped, that is whether it has started loading it.
		bool hasPluginLoaded(pid_t pid)
		{
			const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
			return maps.find(fs::canonical(pluginPath).string()) != std::string::npos;
		}

		/// Whether the recording `partial` holds samples on disk (its header's room is a hole).
		bool holdsAFrame(const std::string& partial)
		{
			struct stat status{};
			return ::stat(partial.c_str(), &status) == 0 && status.st_blocks * 512 > (1 << 20);
		}

		/// Whether `signal`, sent to `pid`, is still waiting to be handled.
		bool pending(pid_t pid, int signal)
		{
			const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
			const std::size_t at = status.find("ShdPnd:\t");
			return at != std::string::npos && (std::stoull(status.substr(at + 8), nullptr, 16) >> (signal - 1) & 1);
		}

		/// The number in `text` after `prefix` (and before a space), or -1.
		long numberAfter(const std::string& text, const std::string& prefix)
		{
			const std::size_t at = text.find(prefix);
			if (at == std::string::npos)
				return -1;
			return std::stol(text.substr(at + prefix.size()));
		}
	}

	TEST_F(ToolTest, AStreamStoppedBeforeItsFirstFrameSaysSoAndReplacesNoRecordingWithoutFrames)
	{
		struct Case
		{
			std::string name;
			int signal;
			std::string signalName;
			/// When the signal is sent: while the run is set up (once the tool has the plug-in
			/// mapped), else once a frame is recorded.
			bool whileSetUp;
			/// Whether every other kind follows the first, once it was handled, again and again
			/// until the tool ends.
			bool storm;
		};
		const std::vector<Case> cases = {
		    {"SIGINT while the run is set up", SIGINT, "SIGINT", true, false},
		    {"SIGTERM while the run is set up", SIGTERM, "SIGTERM", true, false},
		    {"SIGTERM and then a storm of the others while the run is set up", SIGTERM, "SIGTERM", true, true},
		    {"SIGINT once a frame is recorded", SIGINT, "SIGINT", false, false},
		    {"SIGINT and then a storm of the others once a frame is recorded", SIGINT, "SIGINT", false, true},
		};
		const std::string record = scratch.file("r.qxf");
		const std::string partial = record + ".partial";
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			// An older recording where the new one goes.
			fs::remove(record);
			writeSet(*smallChannelData({0, 5}), "r.qxf");
			const std::string before = readFile(record);
			// A frame every 5 s: the first is emitted as the stream starts, the next long after the signal.
			const pid_t pid = startProgram(toolPath, {"stream", "--rate", "0.2", "--record", record}, scratch);
			ASSERT_GT(pid, 0);
			// A bound for a machine too slow to get there.
			const auto giveUp = Clock::now() + std::chrono::seconds(120);
			while (!(c.whileSetUp ? hasPluginLoaded(pid) : holdsAFrame(partial)) && Clock::now() < giveUp)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			::kill(pid, c.signal);
			const auto ended = [pid] {
				siginfo_t info{};
				return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
			};
			// Those pending together are handled lowest number first: the storm waits for the first.
			while (c.storm && pending(pid, c.signal) && Clock::now() < giveUp)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			while (c.storm && !ended() && Clock::now() < giveUp)
			{
				for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
					if (signal != c.signal)
						::kill(pid, signal);
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
			const int exitCode = waitFor(pid);
			const std::string err = readFile(scratch.file("stderr.txt"));
			const std::string out = readFile(scratch.file("stdout.txt"));
			SCOPED_TRACE(err);
			EXPECT_EQ(err.find("no frame came out of the chain within"), std::string::npos);
			EXPECT_FALSE(fs::exists(partial));
			if (err.find("frames/s out of the chain") != std::string::npos)
			{
				// A machine fast enough to bring the first frame out before the signal: an ordinary stop.
				EXPECT_EQ(exitCode, 0);
				continue;
			}
			// Ended as the signal ends a process, once it said so and what it kept.
			EXPECT_EQ(exitCode, 128 + c.signal);
			EXPECT_NE(err.find("[stream] " + c.signalName + " after 0 frames: stopping\n"), std::string::npos);
			const long emitted = numberAfter(err, "velquari: stopped by " + c.signalName +
			                                          " before any frame came out of the chain (");
			ASSERT_GE(emitted, 0);
			EXPECT_EQ(err.substr(err.rfind("velquari: ")),
			          "velquari: stopped by " + c.signalName + " before any frame came out of the chain (" +
			              std::to_string(emitted) + " channel-data frames emitted)\n");
			// A signal while the run is set up stops it before the stream starts.
			if (c.whileSetUp)
			{
				EXPECT_EQ(emitted, 0);
			}
			if (emitted == 0)
			{
				// Nothing recorded: the older recording stays as it was.
				EXPECT_NE(err.find("[stream] no frame was recorded: \"" + record + "\" is left as it was\n"),
				          std::string::npos);
				EXPECT_EQ(out, "");
				EXPECT_TRUE(readFile(record) == before) << "the older recording was replaced";
				continue;
			}
			// What was recorded is kept: every frame the stream emitted.
			EXPECT_EQ(numberAfter(err, "[stream] finishing the recording of "), emitted);
			EXPECT_EQ(out, "wrote " + record + "\n");
			std::string error;
			const std::unique_ptr<SharedImageSet> set = readImageSet(record, &error);
			ASSERT_NE(set, nullptr) << error;
			EXPECT_EQ(set->size(), emitted);
		}
	}
}
