// Output files that never destroy what they did not create: the tools run as root, where a
// rename over a device node or a removal after a failed write would damage the machine.
#include <velquari/Lib/OutputFile.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari
{
	namespace
	{
		/// As the kernel's own limit on links followed in one lookup.
		constexpr int kMaxLinks = 40;
		/// Names tried for the sibling when "PATH.partial" exists.
		constexpr int kMaxSiblings = 100;

		bool setError(std::string* error, const std::string& message)
		{
			if (error)
				*error = message;
			return false;
		}

		std::string errnoText(int code) { return std::strerror(code); }

		/// Repeats `transfer(bytes, count, offset)` until all `size` bytes have moved, retrying
		/// interrupted calls; a call that moves nothing counts as EIO. Returns 0 or the errno.
		template <class Byte, class Transfer>
		int transferAll(Byte* bytes, std::size_t size, std::uint64_t offset, Transfer transfer)
		{
			while (size > 0)
			{
				const ssize_t count = transfer(bytes, size, off_t(offset));
				if (count < 0 && errno == EINTR)
					continue;
				if (count <= 0)
					return count < 0 ? errno : EIO;
				bytes += count;
				size -= std::size_t(count);
				offset += std::uint64_t(count);
			}
			return 0;
		}

		/// What a file of type `mode` is, for the messages of targets no output goes to; empty
		/// for the types that take one.
		const char* refusedType(mode_t mode)
		{
			if (S_ISDIR(mode))
				return "it is a folder";
			if (S_ISBLK(mode))
				return "it is a block device";
			if (S_ISSOCK(mode))
				return "it is a socket";
			if (S_ISREG(mode) || S_ISCHR(mode) || S_ISFIFO(mode))
				return "";
			return "it is no file";
		}

		/// A new file of its own beside `target`, opened for writing; its name in `name`.
		int createSibling(const std::string& target, std::string& name, int& code)
		{
			for (int i = 0; i < kMaxSiblings; ++i)
			{
				name = i == 0 ? target + ".partial" : fmt::format("{}.partial-{}-{}", target, ::getpid(), i);
				// Read and write: a recording moves its samples within the file.
				const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
				if (fd >= 0 || errno != EEXIST)
				{
					code = errno;
					return fd;
				}
			}
			code = EEXIST;
			return -1;
		}
	}

	bool resolveOutputTarget(const std::string& path, OutputTarget& target, std::string* error)
	{
		namespace fs = std::filesystem;
		std::error_code ignored;
		if (fs::is_directory(path, ignored))
			return setError(error, "it is a folder");
		if (path.empty() || fs::path(path).filename().empty())
			return setError(error, "the path names no file");
		std::string current = path;
		for (int links = 0;; ++links)
		{
			struct stat info{};
			if (::lstat(current.c_str(), &info) != 0)
			{
				if (errno != ENOENT)
					return setError(error, errnoText(errno));
				target = {current, OutputTarget::Kind::Missing};
				return true;
			}
			if (!S_ISLNK(info.st_mode))
			{
				if (const char* refused = refusedType(info.st_mode); *refused)
					return setError(error, refused);
				const OutputTarget::Kind kind = S_ISREG(info.st_mode)   ? OutputTarget::Kind::RegularFile
				                                : S_ISCHR(info.st_mode) ? OutputTarget::Kind::CharacterDevice
				                                                        : OutputTarget::Kind::Fifo;
				target = {current, kind};
				return true;
			}
			if (links == kMaxLinks)
				return setError(error, errnoText(ELOOP));
			std::error_code code;
			const fs::path linked = fs::read_symlink(current, code);
			if (code)
				return setError(error, code.message());
			current = (linked.is_absolute() ? linked : fs::path(current).parent_path() / linked).string();
			if (fs::path(current).filename().empty())
				return setError(error, "the path names no file");
		}
	}

	bool checkOutputPath(const std::string& path, std::string* error)
	{
		OutputTarget target;
		if (!resolveOutputTarget(path, target, error))
			return false;
		if (target.straightThrough())
			return ::access(target.path.c_str(), W_OK) == 0 || setError(error, errnoText(errno));
		// What a write would do first: a sibling of its own in the target's folder (this also
		// finds folders that look writable but are not, such as those of /proc).
		std::string sibling;
		int code = 0;
		const int fd = createSibling(target.path, sibling, code);
		if (fd < 0)
			return setError(error, fmt::format("cannot create a file beside it: {}", errnoText(code)));
		::close(fd);
		::unlink(sibling.c_str());
		return true;
	}

	OutputFile::~OutputFile()
	{
		if (m_keep)
			closeKeeping();
		else
			abandon();
	}

	void OutputFile::closeKeeping()
	{
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = -1;
	}

	void OutputFile::keep()
	{
		closeKeeping();
		m_temporary.clear();
		m_keep = false;
		m_noReplace = false;
	}

	bool OutputFile::size(std::uint64_t& bytes) const
	{
		struct stat info{};
		if (!seekable() || ::fstat(m_fd, &info) != 0)
			return false;
		bytes = std::uint64_t(info.st_size);
		return true;
	}

	bool OutputFile::fail(std::string* error, const std::string& message)
	{
		if (m_keep)
			closeKeeping();
		else
			abandon();
		return setError(error, message);
	}

	bool OutputFile::failInPlace(std::string* error, int code, const char* what)
	{
		m_lastErrorCode = code;
		return setError(error, what + errnoText(code));
	}

	bool OutputFile::open(const std::string& path, std::string* error)
	{
		abandon();
		m_keep = false;
		m_noReplace = false;
		if (!resolveOutputTarget(path, m_target, error))
			return false;
		if (m_target.kind == OutputTarget::Kind::Fifo)
		{
			// Without a reader, a blocking open would wait forever.
			m_fd = ::open(m_target.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
			if (m_fd < 0)
				return fail(error, errno == ENXIO ? "the FIFO has no reader" : "cannot open for writing: " + errnoText(errno));
			::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
			return true;
		}
		if (m_target.kind == OutputTarget::Kind::CharacterDevice)
		{
			m_fd = ::open(m_target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
			return m_fd >= 0 || fail(error, "cannot open for writing: " + errnoText(errno));
		}
		struct stat existing{};
		m_mode = m_target.kind == OutputTarget::Kind::RegularFile && ::stat(m_target.path.c_str(), &existing) == 0
		             ? int(existing.st_mode & 07777)
		             : -1;
		int code = 0;
		m_fd = createSibling(m_target.path, m_temporary, code);
		if (m_fd < 0)
		{
			m_temporary.clear();
			return fail(error, "cannot open for writing: " + errnoText(code));
		}
		return true;
	}

	bool OutputFile::resume(const std::string& file, const std::string& path, std::string* error)
	{
		abandon();
		m_keep = false;
		m_noReplace = false;
		if (!resolveOutputTarget(path, m_target, error))
			return false;
		if (m_target.kind != OutputTarget::Kind::Missing)
			return setError(error, fmt::format("\"{}\" exists, and nothing is replaced", path));
		const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			return setError(error, fmt::format("cannot open \"{}\": {}", file, errnoText(errno)));
		struct stat info{};
		if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
		{
			::close(fd);
			return setError(error, fmt::format("\"{}\" is no regular file", file));
		}
		m_fd = fd;
		m_temporary = file;
		m_keep = true;
		m_noReplace = true;
		return true;
	}

	bool OutputFile::write(const void* data, std::size_t size, std::string* error)
	{
		if (m_fd < 0)
			return setError(error, "the file is not open");
		const int code = transferAll(static_cast<const char*>(data), size, 0,
		                             [this](const char* bytes, std::size_t count, off_t) {
			                             return ::write(m_fd, bytes, count);
		                             });
		return code == 0 || fail(error, "write error: " + errnoText(code));
	}

	bool OutputFile::writeAt(const void* data, std::size_t size, std::uint64_t offset, std::string* error)
	{
		if (!seekable())
			return setError(error, "the file cannot be written at an offset");
		const int code = transferAll(static_cast<const char*>(data), size, offset,
		                             [this](const char* bytes, std::size_t count, off_t at) {
			                             return ::pwrite(m_fd, bytes, count, at);
		                             });
		return code == 0 || failInPlace(error, code, "write error: ");
	}

	bool OutputFile::readAt(void* data, std::size_t size, std::uint64_t offset, std::string* error)
	{
		if (!seekable())
			return setError(error, "the file cannot be read back");
		const int code = transferAll(static_cast<char*>(data), size, offset,
		                             [this](char* bytes, std::size_t count, off_t at) {
			                             return ::pread(m_fd, bytes, count, at);
		                             });
		return code == 0 || failInPlace(error, code, "read error: ");
	}

	bool OutputFile::resize(std::uint64_t size, std::string* error)
	{
		if (!seekable())
			return setError(error, "the file cannot be resized");
		return ::ftruncate(m_fd, off_t(size)) == 0 || failInPlace(error, errno, "write error: ");
	}

	bool OutputFile::allocate(std::uint64_t offset, std::uint64_t size, std::string* error)
	{
		if (!seekable())
			return setError(error, "the file cannot be allocated");
		// Emulated by writing where the file system cannot allocate: the range holds zeros or
		// what was written there, which stays.
		const int code = ::posix_fallocate(m_fd, off_t(offset), off_t(size));
		return code == 0 || failInPlace(error, code, "write error: ");
	}

	void OutputFile::startWriteback(std::uint64_t offset, std::uint64_t size)
	{
		// A file system that cannot is flushed at the commit as before.
		if (seekable() && size > 0)
			::sync_file_range(m_fd, off64_t(offset), off64_t(size), SYNC_FILE_RANGE_WRITE);
	}

	bool OutputFile::commit(std::string* error)
	{
		if (m_fd < 0)
			return setError(error, "the file is not open");
		if (m_target.straightThrough())
		{
			const int fd = m_fd;
			m_fd = -1;
			return ::close(fd) == 0 || setError(error, "write error: " + errnoText(errno));
		}
		// A full disk may show only here: the data of a write may be kept back until flushed.
		if (m_mode >= 0 && ::fchmod(m_fd, mode_t(m_mode)) != 0)
			return fail(error, "cannot keep the file's permissions: " + errnoText(errno));
		if (::fsync(m_fd) != 0)
			return fail(error, "write error: " + errnoText(errno));
		const int fd = m_fd;
		m_fd = -1;
		if (::close(fd) != 0)
			return fail(error, "write error: " + errnoText(errno));
		// Replace only a regular file or nothing: what the path is may have changed since `open`.
		struct stat now{};
		if (::lstat(m_target.path.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
			return fail(error, "the path is no regular file any more; it is left as it is");
		if (m_noReplace)
		{
			if (::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.path.c_str(), RENAME_NOREPLACE) != 0)
				return fail(error, errno == EEXIST ? fmt::format("\"{}\" exists, and nothing is replaced", m_target.path)
				                                   : "cannot put the file in place: " + errnoText(errno));
		}
		else if (::rename(m_temporary.c_str(), m_target.path.c_str()) != 0)
			return fail(error, "cannot replace the file: " + errnoText(errno));
		m_temporary.clear();
		return true;
	}

	void OutputFile::abandon()
	{
		if (m_noReplace)
		{
			// A resumed file is not this object's to remove.
			closeKeeping();
			m_temporary.clear();
			return;
		}
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = -1;
		if (!m_temporary.empty())
			::unlink(m_temporary.c_str());
		m_temporary.clear();
	}

	bool writeOutputFile(const std::string& path, const void* bytes, std::size_t size, std::string* error)
	{
		OutputFile file;
		return file.open(path, error) && file.write(bytes, size, error) && file.commit(error);
	}
}
