// Inputs that are FIFOs: refused where a file is needed, read where a stream of text will do,
// and never waited for without a word.
#include "ToolFixture.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		Properties outputSize(int width, int height)
		{
			Properties config;
			config.setParam("outputSize", Eigen::Vector2i(width, height));
			return config;
		}
	}

	TEST_F(ToolTest, AFifoWhereAFileIsNeededIsRefusedAtOnce)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string fifo = scratch.file("pipe");
		// mkfifo makes a named pipe that nothing ever writes to in this test, so any blocking open
		// of it for reading would wait for ever; the cases pass only if the tool looks at the file
		// type first.
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		const std::string output = scratch.file("out.qxf");
		struct Case
		{
			std::vector<std::string> arguments;
			int exitCode;
			std::string message;
		};
		// Each case gives the full expected standard error and exit code. A FIFO named as an image
		// set gives 3, whether through run or info, and one named as a plug-in gives 6.
		const std::vector<Case> cases = {
		    {{"run", "Beamforming", "--input", fifo, "--output", output}, 3,
		     "velquari: cannot read the image set \"" + fifo + "\": " + fifo +
		         ": it is a FIFO; an image file is read from a regular file\n"},
		    {{"info", fifo}, 3,
		     "velquari: cannot read the image set \"" + fifo + "\": " + fifo +
		         ": it is a FIFO; an image file is read from a regular file\n"},
		    {{"run", "Beamforming", "--plugin", fifo, "--input", input, "--output", output}, 6,
		     "velquari: cannot load the plug-in: \"" + fifo + "\" is a FIFO, not a shared library\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.message);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			EXPECT_EQ(r.err, c.message);
			// No case may leave an output file, including info, which names none.
			EXPECT_FALSE(fs::exists(output));
		}
	}

	TEST_F(ToolTest, AConfigurationFifoIsReadAndOneNothingWroteToIsWaitedForSayingSo)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		const std::string config = scratch.file("config.xml");
		const std::string text = outputSize(16, 12).toXml();
		ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
		const std::vector<std::string> arguments{"run", "Beamforming", "--config", config, "--input", input, "--output", output};

		// Written and left before the tool came: what it wrote is read.
		{
			// The reader is opened first because a non-blocking write-only open of a FIFO fails
			// while no reader holds it. It stays open until the tool has run, since a pipe's
			// buffered text is lost once every end is closed.
			const int reader = ::open(config.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			const int writer = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
			ASSERT_GE(writer, 0);
			// The whole XML must go into the pipe buffer in one non-blocking write, or the size
			// check fails.
			ASSERT_EQ(::write(writer, text.data(), text.size()), ssize_t(text.size()));
			::close(writer);
			const RunResult r = velquari(arguments);
			::close(reader);
			EXPECT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
			ASSERT_NE(readImageSet(output), nullptr);
			EXPECT_EQ(readImageSet(output)->get(0)->descriptor().width, 16);
			fs::remove(output);
		}

		// Nothing written yet: the tool says that it waits, and goes on once something is.
		const pid_t pid = startProgram(toolPath, arguments, scratch);
		ASSERT_GT(pid, 0);
		const std::string notice = "[velquari] \"" + config +
		                           "\" is a FIFO that nothing was written to yet: waiting for a writer (Ctrl-C stops)\n";
		// Polls every 5 ms for at most two minutes. If the notice never comes, the open below
		// finds no reader and fails, and its assertion prints what the tool wrote.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
		while (readFile(scratch.file("stderr.txt")).find(notice) == std::string::npos &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		// Without blocking: the tool holds the FIFO open while it waits.
		const int writer = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(writer, 0) << readFile(scratch.file("stderr.txt"));
		ASSERT_EQ(::write(writer, text.data(), text.size()), ssize_t(text.size()));
		::close(writer);
		int status = 0;
		// Retries only while a signal interrupts waitpid, so that status ends up describing the
		// tool's exit.
		while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
		{
		}
		const std::string err = readFile(scratch.file("stderr.txt"));
		EXPECT_EQ(exitCodeOf(status), 0) << err;
		// rfind from position 0 checks that the notice is the very first thing on standard error.
		EXPECT_EQ(err.rfind(notice, 0), 0u) << err;
		EXPECT_EQ(readImageSet(output)->get(0)->descriptor().height, 12);
	}
}
