// The lock of a recording in progress. Its holder is found in the kernel's table of locks, which
// names the process that took each one: the file itself carries nothing extra.
#include <velquari/Core/RecordingLock.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Velquari
{
	namespace
	{
		/// The process holding a write `flock` on the file `info` describes, from /proc/locks
		/// ("N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END", numbers of the device in hex).
		long lockHolder(const struct stat& info)
		{
			const std::string file =
			    fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev), std::uint64_t(info.st_ino));
			std::ifstream table("/proc/locks");
			std::string line;
			while (std::getline(table, line))
			{
				std::istringstream fields(line);
				std::string number, kind, mode, access, where;
				long process = 0;
				// Waiters are listed as "N: -> FLOCK ...": they hold nothing.
				if (fields >> number >> kind >> mode >> access >> process >> where && kind == "FLOCK" &&
				    access == "WRITE" && where == file && process > 0)
					return process;
			}
			return 0;
		}
	}

	bool lockRecording(int fd)
	{
		int result = 0;
		while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR)
		{
		}
		return result == 0;
	}

	std::optional<long> recordingProcess(int fd)
	{
		struct stat info{};
		if (::fstat(fd, &info) != 0)
			return std::nullopt;
		// A shared lock is refused only while a recording holds its own; taken, it goes at once.
		if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
		{
			::flock(fd, LOCK_UN);
			return std::nullopt;
		}
		if (errno != EWOULDBLOCK)
			return std::nullopt;
		return lockHolder(info);
	}

	std::string beingRecorded(long process)
	{
		return process > 0 ? fmt::format("being recorded by process {}", process) : "being recorded by another process";
	}
}
