#include <velquari/Core/StandardStreams.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Velquari;

namespace
{
	/// What is wrong with descriptor `fd` after `openClosedStandardDescriptors` in a process
	/// where it was `closed` (else a copy of `kept`, whose file must stay), or "".
	std::string problemWith(int fd, bool closed, const struct stat& kept)
	{
		struct stat now{};
		if (::fstat(fd, &now) != 0)
			return "descriptor " + std::to_string(fd) + " is not open; ";
		if (!closed)
			return now.st_dev == kept.st_dev && now.st_ino == kept.st_ino
			           ? ""
			           : "descriptor " + std::to_string(fd) + " was open and was replaced; ";
		struct stat null{};
		::stat("/dev/null", &null);
		if (!S_ISCHR(now.st_mode) || now.st_rdev != null.st_rdev)
			return "descriptor " + std::to_string(fd) + " is not /dev/null; ";
		const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
		if (mode != (fd == 0 ? O_RDONLY : O_WRONLY))
			return "descriptor " + std::to_string(fd) + " has access mode " + std::to_string(mode) + "; ";
		return "";
	}

	/// In a child process: closes the standard descriptors in `closedMask` (bit k for k), the
	/// others made copies of one file; then what is wrong after the call, or "".
	std::string runInChild(int closedMask)
	{
		int report[2];
		if (::pipe2(report, O_CLOEXEC) != 0)
			return "no pipe";
		const pid_t pid = ::fork();
		if (pid == 0)
		{
			std::FILE* file = std::tmpfile();
			const int kept = file ? ::fileno(file) : -1;
			struct stat keptStatus{};
			::fstat(kept, &keptStatus);
			for (int fd = 0; fd < 3; ++fd)
			{
				if (closedMask & (1 << fd))
					::close(fd);
				else
					::dup2(kept, fd);
			}
			std::string problems;
			if (!openClosedStandardDescriptors())
				problems += "it failed; ";
			for (int fd = 0; fd < 3; ++fd)
				problems += problemWith(fd, closedMask & (1 << fd), keptStatus);
			// Once all three are open, a file opened takes a number above them.
			const int next = ::open("/dev/null", O_RDONLY);
			if (next <= 2)
				problems += "a file opened after it took descriptor " + std::to_string(next) + "; ";
			if (::write(report[1], problems.data(), problems.size()) != ssize_t(problems.size()))
				::_exit(2);
			::_exit(0);
		}
		::close(report[1]);
		std::string problems;
		char buffer[256];
		ssize_t count = 0;
		while ((count = ::read(report[0], buffer, sizeof buffer)) > 0)
			problems.append(buffer, std::size_t(count));
		::close(report[0]);
		int status = 0;
		::waitpid(pid, &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			problems += "the child ended with status " + std::to_string(status);
		return problems;
	}
}

TEST(StandardStreams, ClosedStandardDescriptorsAreOpenedOnDevNullAndOpenOnesLeftAlone)
{
	// Every combination of closed descriptors, none to all three.
	for (int closedMask = 0; closedMask < 8; ++closedMask)
		EXPECT_EQ(runInChild(closedMask), "") << "closed: " << (closedMask & 1 ? "0 " : "") << (closedMask & 2 ? "1 " : "")
		                                      << (closedMask & 4 ? "2" : "");
}

TEST(StandardStreams, TellWritesTheTextAndGoesOnWhenItCannot)
{
	std::FILE* file = std::tmpfile();
	ASSERT_NE(file, nullptr);
	tell(file, "[progress] {}: {}/{}\n", "Beamforming", 1, 2);
	tell(file, std::string_view("line\n"));
	std::rewind(file);
	char text[64] = {};
	const std::size_t read = std::fread(text, 1, sizeof text - 1, file);
	std::fclose(file);
	EXPECT_EQ(std::string(text, read), "[progress] Beamforming: 1/2\nline\n");

	// Every write fails there (no space left): the line is lost, nothing is thrown.
	std::FILE* full = std::fopen("/dev/full", "w");
	if (!full)
		GTEST_SKIP() << "no /dev/full here";
	std::setvbuf(full, nullptr, _IONBF, 0);
	EXPECT_NO_THROW(tell(full, "[progress] {}: {}/{}\n", "Beamforming", 1, 2));
	std::fclose(full);
}
