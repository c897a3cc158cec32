// Writes straight through a FIFO whose reader is slow or does not read at all: every byte arrives
// in order, and a write that waits gives up on an interruption that comes meanwhile.
#include "support/ScratchFileSystem.h"

#include <velquari/Core/OutputFile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		std::atomic<unsigned> interruptionsSoFar{0};
		unsigned interruptions() { return interruptionsSoFar.load(); }

		/// Bytes that show where each one belongs (no run of them repeats within a pipe's size).
		std::string pattern(std::size_t size)
		{
			std::string bytes(size, '\0');
			for (std::size_t i = 0; i < size; ++i)
				bytes[i] = char((i * 7 + i / 251) & 0xff);
			return bytes;
		}

		/// Reads what `reader` (non-blocking) holds until `done`, or for good once it is.
		std::string drain(int reader, const std::atomic<bool>& done)
		{
			std::string taken;
			char buffer[65536];
			for (;;)
			{
				const bool finished = done.load();
				const ssize_t count = ::read(reader, buffer, sizeof buffer);
				if (count > 0)
				{
					taken.append(buffer, std::size_t(count));
					continue;
				}
				if (finished)
					return taken;
				pollfd wait{reader, POLLIN, 0};
				::poll(&wait, 1, 10);
			}
		}

		class OutputFileWaitsTest : public ::testing::Test
		{
		protected:
			ScratchFolder scratch{"output-file-waits"};
		};
	}

	TEST_F(OutputFileWaitsTest, ASlowReaderGetsEveryByteInOrder)
	{
		const fs::path fifo = scratch.path() / "pipe";
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
		const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		OutputTarget target;
		std::string error;
		ASSERT_TRUE(resolveOutputTarget(fifo.string(), target, &error)) << error;
		target.interruptions = &interruptions;
		const std::string bytes = pattern(std::size_t(3) << 20);
		std::atomic<bool> done{false};
		bool written = false;
		std::thread writer([&] {
			written = writeOutputFile(target, bytes.data(), bytes.size(), &error);
			done = true;
		});
		const std::string taken = drain(reader, done);
		writer.join();
		::close(reader);
		EXPECT_TRUE(written) << error;
		EXPECT_EQ(taken.size(), bytes.size());
		EXPECT_TRUE(taken == bytes);
	}

	TEST_F(OutputFileWaitsTest, AWriteThatWaitsForTheReaderGivesUpOnAnInterruptionThatComesMeanwhile)
	{
		const fs::path fifo = scratch.path() / "pipe";
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
		// Held open, never read from while the write waits.
		const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
		ASSERT_GT(capacity, 0);
		OutputTarget target;
		std::string error;
		ASSERT_TRUE(resolveOutputTarget(fifo.string(), target, &error)) << error;
		target.interruptions = &interruptions;
		// Interruptions from before the file is opened (a run stopped, now writing what it made)
		// do not count.
		interruptionsSoFar += 2;
		const std::string bytes = pattern(std::size_t(capacity) * 4);
		std::atomic<bool> done{false};
		bool written = true;
		std::thread writer([&] {
			OutputFile file;
			// In parts, as a file's header and its samples are written: the wait is the file's.
			written = file.open(target, &error) && file.write(bytes.data(), std::size_t(capacity) / 2, &error) &&
			          file.write(bytes.data() + capacity / 2, bytes.size() - std::size_t(capacity) / 2, &error) &&
			          file.commit(&error);
			done = true;
		});
		// Waiting once the pipe is full.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
		int queued = 0;
		while ((::ioctl(reader, FIONREAD, &queued) != 0 || queued < capacity) && !done &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(queued, capacity);
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		EXPECT_FALSE(done.load()) << "the write did not wait";

		++interruptionsSoFar;
		while (!done && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_TRUE(done.load()) << "the write still waits";
		// Frees a write that did not give up, to end the test.
		const std::string taken = drain(reader, done);
		writer.join();
		::close(reader);
		EXPECT_FALSE(written);
		EXPECT_EQ(error, "interrupted while the write waited for the bytes to be taken");
		EXPECT_EQ(taken.size(), std::size_t(capacity));
		EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"pipe"});
	}
}
