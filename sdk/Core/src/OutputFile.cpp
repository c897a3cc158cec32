// Output files that never destroy what they did not create: the tools run as root, where a
// rename over a device node or a removal after a failed write would damage the machine.
#include <velquari/Core/OutputFile.h>
#include <velquari/Core/RecordingLock.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari
{
	namespace
	{
		/// Names tried for the sibling when "NAME.partial" exists.
		constexpr int kMaxSiblings = 100;
		/// The part of a name kept in its sibling's when the whole is too long for the folder.
		constexpr std::size_t kShortStem = 32;

		constexpr const char* kPathChanged = "the path changed while the file was written; it is left as it is";
		constexpr const char* kInterrupted = "interrupted while the write waited for the bytes to be taken";
		/// How long a write that waits sleeps before it looks for an interruption again (a signal
		/// that another thread took does not wake it).
		constexpr int kWaitMilliseconds = 100;
		/// The bits never carried to the file that replaces another: it is made by this process's
		/// user, whose rights they would hand to whoever runs it.
		constexpr unsigned kNotCarried = S_ISUID | S_ISGID;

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

		/// Writes all `size` bytes to `fd`, which does not block (a FIFO's or a device's), waiting
		/// while it takes none; gives up with EINTR once `interruptions` (when given) is past
		/// `before`. Returns 0 or the errno.
		int writeWaiting(int fd, const char* bytes, std::size_t size, unsigned (*interruptions)(), unsigned before)
		{
			while (size > 0)
			{
				const ssize_t count = ::write(fd, bytes, size);
				if (count > 0)
				{
					bytes += count;
					size -= std::size_t(count);
					continue;
				}
				if (count == 0)
					return EIO;
				if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
					return errno;
				if (interruptions && interruptions() != before)
					return EINTR;
				pollfd wait{fd, POLLOUT, 0};
				if (::poll(&wait, 1, kWaitMilliseconds) < 0 && errno != EINTR)
					return errno;
				if (interruptions && interruptions() != before)
					return EINTR;
			}
			return 0;
		}

		/// A new file of its own in `folder` beside `name`, opened for writing; its name in `sibling`.
		int createSibling(int folder, const std::string& name, unsigned mode, std::string& sibling, int& code)
		{
			bool shortName = false;
			for (int i = 0; i < kMaxSiblings; ++i)
			{
				const std::string stem = shortName ? name.substr(0, kShortStem) : name;
				sibling = i == 0 ? stem + ".partial" : fmt::format("{}.partial-{}-{}", stem, ::getpid(), i);
				// Read and write: a recording moves its samples within the file.
				const int fd = ::openat(folder, sibling.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
				if (fd >= 0)
					return fd;
				if (errno == ENAMETOOLONG && !shortName)
				{
					shortName = true;
					i = -1;
					continue;
				}
				if (errno != EEXIST)
				{
					code = errno;
					return -1;
				}
			}
			code = EEXIST;
			return -1;
		}

		/// The mount `fd` lies on, where the kernel says it: two mounts of one file system (a bind
		/// mount) share a device number, yet no file is renamed from one to the other.
		std::optional<std::uint64_t> mountOf(int fd)
		{
			struct statx info{};
			if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0 ||
			    !(info.stx_mask & STATX_MNT_ID))
				return std::nullopt;
			return std::uint64_t(info.stx_mnt_id);
		}

		/// What `name` in `folder` is now, without following a link.
		std::optional<struct stat> entryInfo(int folder, const std::string& name)
		{
			struct stat info{};
			if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
				return std::nullopt;
			return info;
		}

		bool isFile(const std::optional<struct stat>& info, const FileIdentity& identity)
		{
			return info && FileIdentity{std::uint64_t(info->st_dev), std::uint64_t(info->st_ino)} == identity;
		}
	}

	bool checkOutputTarget(const OutputTarget& target, std::string* error)
	{
		if (target.straightThrough())
			return ::faccessat(target.folderDescriptor(), target.name.c_str(), W_OK, 0) == 0 ||
			       setError(error, errnoText(errno));
		// What a write would do first: a sibling of its own in the target's folder (this also
		// finds folders that look writable but are not, such as those of /proc).
		std::string sibling;
		int code = 0;
		const int fd = createSibling(target.folderDescriptor(), target.name, target.newFileMode, sibling, code);
		if (fd < 0)
			return setError(error, fmt::format("cannot create a file beside it: {}", errnoText(code)));
		::close(fd);
		::unlinkat(target.folderDescriptor(), sibling.c_str(), 0);
		return true;
	}

	bool checkOutputPath(const std::string& path, std::string* error)
	{
		OutputTarget target;
		return resolveOutputTarget(path, target, error) && checkOutputTarget(target, error);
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
		unlock();
	}

	void OutputFile::unlock()
	{
		if (m_lockFd >= 0)
			::close(m_lockFd);
		m_lockFd = -1;
	}

	bool OutputFile::lock(std::string* error)
	{
		if (!seekable())
			return setError(error, "the file cannot be locked");
		if (m_lockFd >= 0)
			return true;
		if (!lockRecording(m_fd))
		{
			const std::optional<long> process = recordingProcess(m_fd);
			return setError(error, "it is " + beingRecorded(process.value_or(0)));
		}
		m_lockFd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
		return m_lockFd >= 0 || setError(error, "cannot lock the file: " + errnoText(errno));
	}

	void OutputFile::keep()
	{
		closeKeeping();
		m_temporary.clear();
		m_temporaryPath.clear();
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
		OutputTarget target;
		return resolveOutputTarget(path, target, error) && open(target, error);
	}

	bool OutputFile::open(const OutputTarget& target, std::string* error)
	{
		abandon();
		m_keep = false;
		m_noReplace = false;
		m_target = target;
		const int folder = m_target.folderDescriptor();
		if (m_target.straightThrough())
		{
			// Without a reader, a blocking open of a FIFO would wait forever.
			const bool fifo = m_target.kind == OutputTarget::Kind::Fifo;
			m_fd = ::openat(folder, m_target.name.c_str(),
			                O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (fifo ? O_NONBLOCK : O_NOCTTY));
			if (m_fd < 0)
				return fail(error, fifo && errno == ENXIO ? "the FIFO has no reader"
				                                          : "cannot open for writing: " + errnoText(errno));
			if (identityOf(m_fd) != m_target.fileIdentity)
				return fail(error, kPathChanged);
			// Writes do not block (the descriptor is this file's own): a reader that does not read
			// must not hold the process past an interruption.
			if (::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK) != 0)
				return fail(error, "cannot open for writing: " + errnoText(errno));
			m_interruptionsAtOpen = m_target.interruptions ? m_target.interruptions() : 0;
			return true;
		}
		m_mode = m_target.kind == OutputTarget::Kind::RegularFile ? int(m_target.permissions & ~kNotCarried) : -1;
		int code = 0;
		m_fd = createSibling(folder, m_target.name, m_target.newFileMode, m_temporary, code);
		if (m_fd < 0)
		{
			m_temporary.clear();
			return fail(error, "cannot open for writing: " + errnoText(code));
		}
		m_temporaryFolder = folder;
		m_temporaryIdentity = identityOf(m_fd).value_or(FileIdentity{});
		m_temporaryPath = (std::filesystem::path(m_target.path).parent_path() / m_temporary).string();
		return true;
	}

	bool OutputFile::resume(const std::string& file, std::string* error)
	{
		abandon();
		m_keep = false;
		m_noReplace = false;
		m_target = OutputTarget{};
		// The folder as an output's: a link another user planted in a shared folder is not followed.
		OutputTarget folder;
		if (!resolveOutputFolder(file, folder, error))
			return false;
		// Whatever the name leads to is only looked at until it shows a regular file: a device is
		// neither made the terminal nor waited for.
		const int fd = ::openat(folder.folderDescriptor(), folder.name.c_str(),
		                        O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
		if (fd < 0)
			return setError(error, errno == ENOENT ? std::string("it does not exist") : "cannot open it: " + errnoText(errno));
		struct stat info{};
		std::string refusal;
		if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
			refusal = "it is no regular file";
		// Moved into place, another user's file would stay theirs to change, and another name of it
		// would reach the finished file.
		else if (info.st_uid != ::geteuid())
			refusal = fmt::format("it belongs to another user (uid {}), whose file is not put in place; recover a copy of it",
			                      info.st_uid);
		else if (info.st_nlink != 1)
			refusal = fmt::format("it has {} names, and the others would reach the file put in place; recover a copy of it",
			                      info.st_nlink);
		else if (!lockRecording(fd))
			refusal = "it is " + beingRecorded(recordingProcess(fd).value_or(0));
		if (!refusal.empty())
		{
			::close(fd);
			return setError(error, refusal);
		}
		::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
		m_fd = fd;
		// The lock outlasts the close before the commit's move, as a recording's does.
		m_lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
		m_resumedFolder = folder;
		m_temporary = folder.name;
		m_temporaryPath = file;
		m_temporaryFolder = folder.folderDescriptor();
		m_temporaryIdentity = FileIdentity{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)};
		m_keep = true;
		m_noReplace = true;
		return true;
	}

	bool OutputFile::resumeAt(const std::string& path, std::string* error)
	{
		if (m_fd < 0 || !m_noReplace)
			return setError(error, "no file is resumed");
		if (!resolveOutputTarget(path, m_target, error))
			return false;
		if (m_target.kind != OutputTarget::Kind::Missing)
			return setError(error, fmt::format("\"{}\" exists, and nothing is replaced", path));
		// Known before anything is written: the file is moved into place, never copied.
		if (m_target.folderIdentity.device != m_temporaryIdentity.device)
			return setError(error, fmt::format("\"{}\" is on another file system, where the recording cannot be moved; "
			                                   "recover it beside the recording and copy it there",
			                                   path));
		const std::optional<std::uint64_t> targetMount = mountOf(m_target.folderDescriptor());
		const std::optional<std::uint64_t> recordingMount = mountOf(m_temporaryFolder);
		if (targetMount && recordingMount && *targetMount != *recordingMount)
			return setError(error, fmt::format("\"{}\" is on another mount of the recording's file system, where the "
			                                   "recording cannot be moved; recover it beside the recording and copy it there",
			                                   path));
		return true;
	}

	std::optional<std::string> siblingTarget(const std::string& file)
	{
		// "NAME.partial" or "NAME.partial-PID-N": only the last ".partial" can start the suffix.
		static constexpr std::string_view kSuffix = ".partial";
		const std::size_t at = file.rfind(kSuffix);
		if (at == std::string::npos || at == 0 || file[at - 1] == '/')
			return std::nullopt;
		const std::string_view rest = std::string_view(file).substr(at + kSuffix.size());
		// Each of PID and N: a dash and at least one digit.
		std::size_t i = 0;
		for (int part = 0; part < 2 && !rest.empty(); ++part)
		{
			if (i >= rest.size() || rest[i] != '-')
				return std::nullopt;
			const std::size_t digits = ++i;
			while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
				++i;
			if (i == digits)
				return std::nullopt;
		}
		if (i != rest.size())
			return std::nullopt;
		return file.substr(0, at);
	}

	bool OutputFile::write(const void* data, std::size_t size, std::string* error)
	{
		if (m_fd < 0)
			return setError(error, "the file is not open");
		if (m_target.straightThrough())
		{
			const int code =
			    writeWaiting(m_fd, static_cast<const char*>(data), size, m_target.interruptions, m_interruptionsAtOpen);
			return code == 0 || fail(error, code == EINTR ? kInterrupted : "write error: " + errnoText(code));
		}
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

	bool OutputFile::clear(std::uint64_t offset, std::uint64_t size, std::string* error)
	{
		if (!seekable())
			return setError(error, "the file cannot be cleared");
		if (size == 0 ||
		    ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(size)) == 0)
			return true;
		if (errno != EOPNOTSUPP && errno != ENOSYS)
			return failInPlace(error, errno, "write error: ");
		static const std::vector<char> zeros(std::size_t(1) << 20);
		for (std::uint64_t done = 0; done < size;)
		{
			const std::size_t count = std::size_t(std::min<std::uint64_t>(zeros.size(), size - done));
			if (!writeAt(zeros.data(), count, offset + done, error))
				return false;
			done += count;
		}
		return true;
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
		std::string reason;
		const bool replaced = replaceTarget(&reason);
		// Held until the file is in place: until then, the sibling is a recording in progress.
		unlock();
		if (!replaced)
			return fail(error, reason);
		m_temporary.clear();
		m_temporaryPath.clear();
		return true;
	}

	bool OutputFile::targetUnchanged() const
	{
		const std::optional<struct stat> now = entryInfo(m_target.folderDescriptor(), m_target.name);
		if (m_target.kind == OutputTarget::Kind::Missing)
			return !now && errno == ENOENT;
		return now && S_ISREG(now->st_mode) && isFile(now, m_target.fileIdentity);
	}

	bool OutputFile::replaceTarget(std::string* error)
	{
		const int folder = m_target.folderDescriptor();
		const char* temporary = m_temporary.c_str();
		// Both names are checked just before the rename: the sibling must still be the file
		// written, the target what it was when resolved (a link planted there is not followed,
		// a file put there or swapped in is not replaced).
		if (!isFile(entryInfo(m_temporaryFolder, m_temporary), m_temporaryIdentity))
			return setError(error, "the file written was replaced meanwhile; nothing is put in place");
		if (m_target.kind == OutputTarget::Kind::OwnEntry)
			return ::renameat(m_temporaryFolder, temporary, folder, m_target.name.c_str()) == 0 ||
			       setError(error, "cannot replace the file: " + errnoText(errno));
		if (!targetUnchanged())
			return setError(error, changedMessage());
		if (m_target.kind == OutputTarget::Kind::RegularFile)
			return ::renameat(m_temporaryFolder, temporary, folder, m_target.name.c_str()) == 0 ||
			       setError(error, "cannot replace the file: " + errnoText(errno));
		// A new file: whatever appears under its name in the meantime stays.
		if (::renameat2(m_temporaryFolder, temporary, folder, m_target.name.c_str(), RENAME_NOREPLACE) == 0)
			return true;
		if (errno == EEXIST)
			return setError(error, changedMessage());
		if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
			return setError(error, "cannot put the file in place: " + errnoText(errno));
		// A file system without that rename: a hard link is made only where no name is.
		if (::linkat(m_temporaryFolder, temporary, folder, m_target.name.c_str(), 0) == 0)
		{
			::unlinkat(m_temporaryFolder, temporary, 0);
			return true;
		}
		if (errno == EEXIST)
			return setError(error, changedMessage());
		if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
			return setError(error, "cannot put the file in place: " + errnoText(errno));
		return replacePlaceholder(error);
	}

	std::string OutputFile::changedMessage() const
	{
		return m_noReplace ? fmt::format("\"{}\" exists, and nothing is replaced", m_target.path) : kPathChanged;
	}

	bool OutputFile::replacePlaceholder(std::string* error)
	{
		// Nor hard links: the name is taken by an empty file made only where no name is, and the
		// file written is renamed over it once the name is seen to still lead to that very file
		// (held open meanwhile, so that no other file can come to have its identity).
		const int folder = m_target.folderDescriptor();
		const char* name = m_target.name.c_str();
		const int fd = ::openat(folder, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0)
			return setError(error, errno == EEXIST ? changedMessage() : "cannot put the file in place: " + errnoText(errno));
		struct stat made{};
		const bool looked = ::fstat(fd, &made) == 0;
		const FileIdentity placeholder{std::uint64_t(made.st_dev), std::uint64_t(made.st_ino)};
		const std::optional<struct stat> now = entryInfo(folder, name);
		if (!looked || !now || !S_ISREG(now->st_mode) || now->st_size != 0 || !isFile(now, placeholder))
		{
			::close(fd);
			return setError(error, changedMessage());
		}
		if (::renameat(m_temporaryFolder, m_temporary.c_str(), folder, name) == 0)
		{
			::close(fd);
			return true;
		}
		const int code = errno;
		// Only the placeholder, while the name still leads to it empty.
		const std::optional<struct stat> left = entryInfo(folder, name);
		if (left && S_ISREG(left->st_mode) && left->st_size == 0 && isFile(left, placeholder))
			::unlinkat(folder, name, 0);
		::close(fd);
		return setError(error, "cannot put the file in place: " + errnoText(code));
	}

	void OutputFile::abandon()
	{
		if (m_noReplace)
		{
			// A resumed file is not this object's to remove.
			closeKeeping();
			m_temporary.clear();
			m_temporaryPath.clear();
			return;
		}
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = -1;
		unlock();
		// Only the sibling this file made: a name someone swapped in meanwhile stays.
		if (!m_temporary.empty() && isFile(entryInfo(m_temporaryFolder, m_temporary), m_temporaryIdentity))
			::unlinkat(m_temporaryFolder, m_temporary.c_str(), 0);
		m_temporary.clear();
		m_temporaryPath.clear();
	}

	bool writeOutputFile(const OutputTarget& target, const void* bytes, std::size_t size, std::string* error)
	{
		OutputFile file;
		return file.open(target, error) && file.write(bytes, size, error) && file.commit(error);
	}

	bool writeOutputFile(const std::string& path, const void* bytes, std::size_t size, std::string* error)
	{
		OutputFile file;
		return file.open(path, error) && file.write(bytes, size, error) && file.commit(error);
	}
}
