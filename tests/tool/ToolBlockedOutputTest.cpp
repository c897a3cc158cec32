// An output written straight into a FIFO whose reader holds it open without reading: the run waits,
// and a signal ends the wait and the run, saying so.
#include "ToolFixture.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;
	}

	TEST_F(ToolTest, ARunWaitingForAFifoThatIsNotReadEndsOnASignal)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		const fs::path fifo = scratch.file("pipe");
		const std::string waited = fifo.string() + ": interrupted while the write waited for the bytes to be taken";
		struct Case
		{
			int signal;
			std::string option;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {SIGINT, "--output", "velquari: cannot write the image set \"" + fifo.string() + "\": " + waited + "\n"},
		    {SIGTERM, "--output", "velquari: cannot write the image set \"" + fifo.string() + "\": " + waited + "\n"},
		    {SIGINT, "--png", "velquari: cannot write the PNG image \"" + fifo.string() + "\": " + waited + "\n"},
		    {SIGTERM, "--png", "velquari: cannot write the PNG image \"" + fifo.string() + "\": " + waited + "\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.option + " " + ::strsignal(c.signal));
			fs::remove(fifo);
			fs::remove(output);
			ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
			// Held open, never read while the run waits; as small as a pipe goes, so that the
			// output fills it.
			const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			ASSERT_GE(holder, 0);
			::fcntl(holder, F_SETPIPE_SZ, 4096);
			const int capacity = ::fcntl(holder, F_GETPIPE_SZ);
			std::vector<std::string> arguments = {"run", "Beamforming", "--input", input};
			if (c.option == "--output")
				arguments.insert(arguments.end(), {"--output", fifo.string()});
			else
				arguments.insert(arguments.end(), {"--output", output, "--png", fifo.string()});
			const pid_t pid = startProgram(toolPath, arguments, scratch);
			ASSERT_GT(pid, 0);

			// Waits once the pipe holds what it takes: bytes came, and no more come (a bound for a
			// machine too slow for any run).
			const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
			int status = 0;
			pid_t ended = 0;
			int queued = 0;
			int stillFor = 0;
			while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && stillFor < 30 &&
			       std::chrono::steady_clock::now() < giveUp)
			{
				int now = 0;
				::ioctl(holder, FIONREAD, &now);
				stillFor = now > 0 && now == queued ? stillFor + 1 : 0;
				queued = now;
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			EXPECT_EQ(ended, 0) << "the run did not wait: " << readFile(scratch.file("stderr.txt"));
			EXPECT_GT(queued, capacity / 2);
			if (ended == 0)
			{
				::kill(pid, c.signal);
				const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
				while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
				EXPECT_EQ(ended, pid) << "the run still waits after the signal";
				// A run that did not end is freed, to end the test.
				char buffer[65536];
				while (ended == 0)
				{
					while (::read(holder, buffer, sizeof buffer) > 0)
					{
					}
					pollfd wait{holder, POLLIN, 0};
					::poll(&wait, 1, 10);
					ended = ::waitpid(pid, &status, WNOHANG);
				}
			}
			::close(holder);
			const std::string err = readFile(scratch.file("stderr.txt"));
			EXPECT_EQ(exitCodeOf(status), 3) << err;
			EXPECT_NE(err.find(c.message), std::string::npos) << err;
			EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
		}
	}
}
