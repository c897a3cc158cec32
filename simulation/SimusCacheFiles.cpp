/*
 * Handles the cache's entry files only through an already opened folder descriptor. openEntry
 * yields a descriptor only for a regular file, readEntry reads that same descriptor up to a size
 * bound, and removeEntry checks what stands under the name before unlinking it.
 */
#include "simulation/SimusCacheFiles.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::US::Simulation
{
	Descriptor openEntry(const Descriptor& folder, const std::string& name)
	{
		// O_NONBLOCK keeps a FIFO planted under the name from blocking the open, and O_NOFOLLOW
		// makes the open fail on a link.
		Descriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
		struct stat status{};
		if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
			return Descriptor();
		return file;
	}

	std::optional<std::string> readEntry(const Descriptor& file, std::uint64_t limit)
	{
		struct stat status{};
		if (::fstat(file.get(), &status) != 0 || std::uint64_t(status.st_size) > limit)
			return std::nullopt;
		// The size from fstat fixes the buffer: a file that grows meanwhile is read only up to
		// that size.
		std::string bytes(std::size_t(status.st_size), '\0');
		std::size_t done = 0;
		while (done < bytes.size())
		{
			const ssize_t got = ::pread(file.get(), bytes.data() + done, bytes.size() - done, off_t(done));
			if (got < 0 && errno == EINTR)
				continue;
			if (got < 0)
				return std::nullopt;
			if (got == 0)
				break;  // shorter than it was: what is there is compared as it is
			done += std::size_t(got);
		}
		bytes.resize(done);
		return bytes;
	}

	void removeEntry(const Descriptor& folder, const std::string& name)
	{
		struct stat status{};
		if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
			::unlinkat(folder.get(), name.c_str(), 0);
	}
}
