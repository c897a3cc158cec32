#include "simulation/SimusCacheFiles.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::US::Simulation
{
	namespace
	{
		/// A temporary name that isCacheEntryName knows, so that upkeep removes one a writer left.
		std::string temporaryName(const std::string& name)
		{
			static std::atomic<unsigned> counter{0};
			return name + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
		}
	}

	Descriptor openEntry(const Descriptor& folder, const std::string& name)
	{
		Descriptor file(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
		struct stat status{};
		if (!file.valid() || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode))
			return Descriptor();
		return file;
	}

	std::optional<std::string> readEntry(const Descriptor& file, std::uint64_t limit)
	{
		struct stat status{};
		if (::fstat(file.fd(), &status) != 0 || std::uint64_t(status.st_size) > limit)
			return std::nullopt;
		std::string bytes(std::size_t(status.st_size), '\0');
		std::size_t done = 0;
		while (done < bytes.size())
		{
			const ssize_t got = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, off_t(done));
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

	bool replaceEntry(const Descriptor& folder, const std::string& name, const std::function<bool(int fd)>& write)
	{
		const std::string temporary = temporaryName(name);
		// O_EXCL: the name is made here, so nothing planted under it is opened or followed.
		Descriptor file(::openat(folder.fd(), temporary.c_str(),
		                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
		if (!file.valid())
			return false;
		bool ok = write(file.fd()) && ::fsync(file.fd()) == 0;
		ok = ::close(file.release()) == 0 && ok;
		// rename replaces a link standing at `name` itself, never what it points to.
		if (ok && ::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) == 0)
			return true;
		::unlinkat(folder.fd(), temporary.c_str(), 0);
		return false;
	}

	bool writeBytes(int fd, std::string_view bytes)
	{
		while (!bytes.empty())
		{
			const ssize_t done = ::write(fd, bytes.data(), bytes.size());
			if (done < 0 && errno == EINTR)
				continue;
			if (done <= 0)
				return false;
			bytes.remove_prefix(std::size_t(done));
		}
		return true;
	}

	void removeEntry(const Descriptor& folder, const std::string& name)
	{
		struct stat status{};
		if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
			::unlinkat(folder.fd(), name.c_str(), 0);
	}
}
