// The XML the tool reads (configurations, sequences): many parameters read in linear time, and
// no source is read past the limit, whatever kind of file it is.
#include "ToolFixture.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Velquari::Tool::Testing
{
	namespace
	{
		const std::string tooLong = ": longer than 64 MiB (67108864 bytes), the most an XML file may hold; reading "
		                            "stopped after 67108865 bytes\n";

		/// Writes "y\n" into the FIFO `path` without end, as `yes` does, until its reader closes it
		/// or `stop` is set.
		std::thread endlessWriter(const std::string& path, const std::atomic<bool>& stop)
		{
			return std::thread([path, &stop] {
				// The reader's end closing must end the writes, not the test.
				sigset_t pipeSignal;
				sigemptyset(&pipeSignal);
				sigaddset(&pipeSignal, SIGPIPE);
				pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
				int fd = -1;
				while (fd < 0 && !stop)
				{
					fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
					if (fd < 0)
						std::this_thread::sleep_for(std::chrono::milliseconds(10));
				}
				if (fd < 0)
					return;
				::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
				const std::string lines(1 << 16, 'y');
				while (!stop && ::write(fd, lines.data(), lines.size()) > 0)
				{
				}
				::close(fd);
			});
		}
	}

	TEST_F(ToolTest, RunChecksAConfigurationOfTwoHundredThousandKeys)
	{
		constexpr int count = 200000;
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		Properties config;
		config.setParam("outputSize", Eigen::Vector2i(16, 12));
		for (int i = 0; i < count; ++i)
			config.setParam("extra" + std::to_string(i), i);
		const std::string path = writeXml(config, "many.xml");

		const RunResult r = velquari({"run", "Beamforming", "--input", input, "--config", path, "--output", output});
		ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
		// Every key is named once, in the file's order.
		std::size_t at = 0;
		for (int i = 0; i < count; ++i)
		{
			const std::string warning = "[WARNING] velquari: the configuration \"" + path + "\" sets \"extra" +
			                            std::to_string(i) + "\", which is no parameter of Quorvane.Beamforming; "
			                                                "it is ignored\n";
			at = r.err.find(warning, at);
			ASSERT_NE(at, std::string::npos) << "extra" << i;
		}
		const auto result = readImageSet(output);
		ASSERT_NE(result, nullptr);
		EXPECT_EQ(result->get(0)->descriptor().width, 16);
		EXPECT_EQ(result->get(0)->descriptor().height, 12);
		// A guard, not a measurement: this takes a second or two of processor time; with a search of
		// the block per key, minutes. (Processor time: a busy machine stretches the wall time alone.)
		EXPECT_LT(r.cpuSeconds, 30);
	}

	TEST_F(ToolTest, XmlInputsAreReadUpToTheLimitWhateverTheFile)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string fifo = scratch.file("yes.xml");
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		struct Case
		{
			std::vector<std::string> arguments;
			std::string source;
			std::string what = "configuration";
		};
		const std::vector<Case> cases = {
		    {{"component", "Transducer", "--config", "/dev/zero"}, "/dev/zero"},
		    {{"run", "Beamforming", "--config", "/dev/zero", "--input", input, "--output", scratch.file("o.qxf")},
		     "/dev/zero"},
		    {{"stream", "/dev/zero", "--frames", "1"}, "/dev/zero", "sequence"},
		    {{"component", "Transducer", "--config", fifo}, fifo},
		    {{"stream", fifo, "--frames", "1"}, fifo, "sequence"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.arguments[0] + " " + c.source);
			std::atomic<bool> stop{false};
			std::thread writer;
			if (c.source == fifo)
				writer = endlessWriter(fifo, stop);
			const RunResult r = velquari(c.arguments);
			stop = true;
			if (writer.joinable())
				writer.join();
			EXPECT_EQ(r.exitCode, 3) << r.err;
			EXPECT_NE(r.err.find("velquari: cannot read the " + c.what + " \"" + c.source + "\": " + c.source + tooLong),
			          std::string::npos)
			    << r.err;
			// The limit and one copy of it, beside what the tool holds anyway.
			EXPECT_LT(r.peakKilobytes, 400 * 1024);
		}
	}
}
