// Output paths resolved once, through descriptors: each folder on the way is opened and each link
// read relative to the folder it is in, so that what the path named when it was resolved is what
// gets written, whatever is renamed or linked there afterwards.
#include <velquari/Core/OutputTarget.h>

#include <velquari/Core/Descriptor.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari
{
	namespace
	{
		namespace fs = std::filesystem;

		/// As the kernel's own limit on links followed in one lookup.
		constexpr int kMaxLinks = 40;

		constexpr const char* kNamesNoFile = "the path names no file";
		constexpr const char* kIsFolder = "it is a folder";
		constexpr const char* kFolderMissing = "the folder \"{}\" does not exist";
		// Filled with what the entry is and the verb refused: "it is a FIFO" and "written" give a
		// message ending "it is not written".
		constexpr const char* kProtected =
		    "{} in a sticky folder that others may write to, and it belongs to neither this user nor the folder's "
		    "owner: it is not {}";

		/// One resolution: the links it may still follow and why it stopped.
		struct Walk
		{
			// Shared by every link followed in one resolution, nested openFolder calls included,
			// so links met in folder paths and in final names are capped together.
			int linksLeft = kMaxLinks;
			std::string error;
			/// The errno behind `error` (0 when it is no system error).
			int code = 0;

			// `code` lets folderError tell a missing folder from other failures; returning false
			// lets callers write `return walk.fail(...)`.
			bool fail(int errorCode)
			{
				code = errorCode;
				error = std::strerror(errorCode);
				return false;
			}
			bool fail(const std::string& message)
			{
				code = 0;
				error = message;
				return false;
			}
		};

		bool setError(std::string* error, const std::string& message)
		{
			if (error)
				*error = message;
			return false;
		}

		FileIdentity identityOf(const struct stat& info) { return {std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)}; }

		/// The text of the link open (O_PATH | O_NOFOLLOW) as `link` in `folder`, when it may be
		/// followed: as the kernel's protection of links in shared sticky folders allows.
		bool readLink(int folder, int link, const struct stat& linkInfo, Walk& walk, std::string& text)
		{
			// Post-decrement: starting from 40, calls 1 to 40 pass and the 41st finds 0 and fails
			// with ELOOP.
			if (walk.linksLeft-- == 0)
				return walk.fail(ELOOP);
			struct stat folderInfo{};
			// The folder holding the link decides the refusal, through its sticky and
			// other-writable bits and its owner.
			if (::fstat(folder, &folderInfo) != 0)
				return walk.fail(errno);
			if (const std::optional<std::string> refused = sharedFolderRefusal(folderInfo, linkInfo))
				return walk.fail(*refused);
			// st_size may be 0, so 256 bytes are added; a result filling the whole buffer may have
			// been cut short, hence ENAMETOOLONG below.
			std::vector<char> buffer(std::size_t(linkInfo.st_size > 0 ? linkInfo.st_size : 0) + 256);
			// With an empty name, readlinkat reads the link that the O_PATH descriptor itself
			// refers to, not a name in a folder.
			const ssize_t length = ::readlinkat(link, "", buffer.data(), buffer.size());
			if (length < 0)
				return walk.fail(errno);
			if (std::size_t(length) == buffer.size())
				return walk.fail(ENAMETOOLONG);
			text.assign(buffer.data(), std::size_t(length));
			if (text.empty())
				return walk.fail(ENOENT);
			return true;
		}

		/// Opens (O_PATH) the folder `path` names, relative to the folder `at` unless it is absolute.
		Descriptor openFolder(int at, const std::string& path, Walk& walk)
		{
			// Absolute paths start from "/"; others open "." in `at`, giving a new descriptor so
			// that `at` is never taken over or closed here.
			const bool absolute = !path.empty() && path[0] == '/';
			Descriptor current(::openat(absolute ? AT_FDCWD : at, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
			if (!current.valid())
			{
				walk.fail(errno);
				return {};
			}
			// relative_path drops the root; ".." parts are opened like any name, so they reach the
			// real parent of the folder reached so far, not a textual one.
			for (const fs::path& part : fs::path(path).relative_path())
			{
				const std::string name = part.string();
				if (name.empty() || name == ".")
					continue;
				// O_NOFOLLOW with O_PATH opens a link itself, so it can be checked and read here
				// instead of being followed by the kernel.
				Descriptor entry(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
				struct stat info{};
				if (!entry.valid() || ::fstat(entry.get(), &info) != 0)
				{
					walk.fail(errno);
					return {};
				}
				if (S_ISLNK(info.st_mode))
				{
					std::string text;
					if (!readLink(current.get(), entry.get(), info, walk, text))
						return {};
					// The link text is resolved against the folder holding the link, recursively
					// and with the same walk; the result must again be a folder.
					entry = openFolder(current.get(), text, walk);
					if (!entry.valid())
						return {};
				}
				else if (!S_ISDIR(info.st_mode))
				{
					walk.fail(ENOTDIR);
					return {};
				}
				current = std::move(entry);
			}
			return current;
		}

		/// What no output goes to, for a file of type `mode`; empty for the types that take one.
		const char* refusedType(mode_t mode)
		{
			if (S_ISDIR(mode))
				return kIsFolder;
			if (S_ISBLK(mode))
				return "it is a block device";
			if (S_ISSOCK(mode))
				return "it is a socket";
			if (S_ISREG(mode) || S_ISCHR(mode) || S_ISFIFO(mode))
				return "";
			return "it is no file";
		}

		/// The descriptor, for the copies of a target to share.
		std::shared_ptr<const int> share(Descriptor descriptor)
		{
			// The descriptor is released into a heap int; the deleter closes it when the last copy
			// of the target goes away.
			return std::shared_ptr<const int>(new int(descriptor.release()), [](const int* fd) {
				::close(*fd);
				delete fd;
			});
		}

		/// The message for a folder on the way that could not be opened.
		std::string folderError(const Walk& walk, const fs::path& folder)
		{
			// ENOENT and ENOTDIR both mean some part of the folder path is not a folder; an empty
			// path is shown as ".".
			if (walk.code == ENOENT || walk.code == ENOTDIR)
				return fmt::format(kFolderMissing, folder.empty() ? std::string(".") : folder.string());
			return walk.error;
		}

		/// Resolves `name` in `folder` (whose path is `folderPath`, for messages), following links.
		bool resolveIn(Descriptor folder, fs::path folderPath, std::string name, OutputTarget& target, std::string* error)
		{
			// Each pass looks at one name in `folder`; a link replaces the name and possibly the
			// folder, then the loop starts again, with one walk counting every link.
			Walk walk;
			for (;;)
			{
				if (name.empty())
					return setError(error, kNamesNoFile);
				if (name == "." || name == "..")
					return setError(error, kIsFolder);
				Descriptor entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
				struct stat info{};
				// A missing name is no error: the file may be created, so the target is built
				// without a file kind or identity.
				if (!entry.valid() && errno != ENOENT)
					return setError(error, std::strerror(errno));
				if (entry.valid() && ::fstat(entry.get(), &info) != 0)
					return setError(error, std::strerror(errno));
				if (entry.valid() && S_ISLNK(info.st_mode))
				{
					std::string text;
					if (!readLink(folder.get(), entry.get(), info, walk, text))
						return setError(error, walk.error);
					// E.g. link text "../logs/run.txt" found in "/tmp/a": "../logs" is opened from
					// the link's folder, the name becomes "run.txt", and folderPath becomes
					// "/tmp/a/../logs".
					const fs::path linked(text);
					const fs::path linkedFolder = linked.parent_path();
					name = linked.filename().string();
					if (name.empty())
						return setError(error, kNamesNoFile);
					if (!linkedFolder.empty())
					{
						folderPath = linked.is_absolute() ? linkedFolder : folderPath / linkedFolder;
						folder = openFolder(folder.get(), linkedFolder.string(), walk);
						if (!folder.valid())
							return setError(error, folderError(walk, folderPath));
					}
					continue;
				}
				struct stat folderInfo{};
				if (::fstat(folder.get(), &folderInfo) != 0)
					return setError(error, std::strerror(errno));
				OutputTarget resolved;
				resolved.path = (folderPath / name).string();
				resolved.name = name;
				resolved.folderIdentity = identityOf(folderInfo);
				// Existing entries are checked for type and shared-folder ownership; only regular
				// files, character devices and FIFOs get past refusedType, so the kind below has
				// three cases.
				if (entry.valid())
				{
					if (const char* refused = refusedType(info.st_mode); *refused)
						return setError(error, refused);
					if (const std::optional<std::string> refused = sharedFolderRefusal(folderInfo, info))
						return setError(error, *refused);
					resolved.kind = S_ISREG(info.st_mode)   ? OutputTarget::Kind::RegularFile
					                : S_ISCHR(info.st_mode) ? OutputTarget::Kind::CharacterDevice
					                                        : OutputTarget::Kind::Fifo;
					resolved.fileIdentity = identityOf(info);
					resolved.permissions = unsigned(info.st_mode & 07777);
				}
				// The folder stays open in the target so that later writes use it and not the path
				// text.
				resolved.folder = share(std::move(folder));
				target = std::move(resolved);
				return true;
			}
		}
	}

	// Refuses, as the kernel does for protected links, FIFOs and regular files, an entry in a
	// sticky, other-writable folder owned by neither the effective user nor the folder's owner;
	// other types pass.
	std::optional<std::string> sharedFolderRefusal(const struct stat& folder, const struct stat& entry)
	{
		const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
		if (!shared || entry.st_uid == ::geteuid() || entry.st_uid == folder.st_uid)
			return std::nullopt;
		if (S_ISLNK(entry.st_mode))
			return fmt::format(kProtected, "it is a symbolic link", "followed");
		if (S_ISFIFO(entry.st_mode))
			return fmt::format(kProtected, "it is a FIFO", "written");
		if (S_ISREG(entry.st_mode))
			return fmt::format(kProtected, "it is a file", "replaced");
		return std::nullopt;
	}

	std::optional<FileIdentity> identityOf(int fd)
	{
		struct stat info{};
		if (::fstat(fd, &info) != 0)
			return std::nullopt;
		return identityOf(info);
	}

	// True for the same device and inode when both exist, or for the same folder and name, which
	// also matches files not yet created.
	bool OutputTarget::sameFile(const OutputTarget& other) const
	{
		const auto exists = [](Kind k) { return k != Kind::Missing && k != Kind::OwnEntry; };
		const bool bothExist = exists(kind) && exists(other.kind);
		return (bothExist && fileIdentity == other.fileIdentity) ||
		       (folder && other.folder && folderIdentity == other.folderIdentity && name == other.name);
	}

	// Opens only the folder part and never looks at the last name. "run.txt" opens "."; "logs/"
	// has no file name and is refused as a folder if it opens as one.
	bool resolveOutputFolder(const std::string& path, OutputTarget& folder, std::string* error)
	{
		const fs::path given(path);
		Walk walk;
		if (path.empty())
			return setError(error, kNamesNoFile);
		if (given.filename().empty())
			return setError(error, openFolder(AT_FDCWD, path, walk).valid() ? kIsFolder : kNamesNoFile);
		const fs::path folderPath = given.parent_path();
		Descriptor descriptor = openFolder(AT_FDCWD, folderPath.empty() ? "." : folderPath.string(), walk);
		struct stat info{};
		if (!descriptor.valid())
			return setError(error, folderError(walk, folderPath));
		if (::fstat(descriptor.get(), &info) != 0)
			return setError(error, std::strerror(errno));
		OutputTarget resolved;
		resolved.given = resolved.path = path;
		resolved.name = given.filename().string();
		resolved.folderIdentity = identityOf(info);
		resolved.folder = share(std::move(descriptor));
		folder = std::move(resolved);
		return true;
	}

	bool resolveOutputTarget(const std::string& path, OutputTarget& target, std::string* error)
	{
		OutputTarget folder;
		if (!resolveOutputFolder(path, folder, error))
			return false;
		// resolveIn takes and may replace its descriptor, so it gets a duplicate and `folder`
		// keeps its own.
		Descriptor descriptor(::fcntl(folder.folderDescriptor(), F_DUPFD_CLOEXEC, 0));
		if (!descriptor.valid())
			return setError(error, std::strerror(errno));
		if (!resolveIn(std::move(descriptor), fs::path(path).parent_path(), folder.name, target, error))
			return false;
		target.given = path;
		return true;
	}

	// No lookup of `name` is done: the target only records the folder, the name and the mode for a
	// new file.
	bool ownEntryTarget(int folder, const std::string& folderPath, const std::string& name, unsigned newFileMode,
	                    OutputTarget& target, std::string* error)
	{
		if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
			return setError(error, kNamesNoFile);
		Descriptor descriptor(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
		struct stat info{};
		if (!descriptor.valid() || ::fstat(descriptor.get(), &info) != 0)
			return setError(error, std::strerror(errno));
		OutputTarget entry;
		entry.given = entry.path = (fs::path(folderPath) / name).string();
		entry.kind = OutputTarget::Kind::OwnEntry;
		entry.name = name;
		entry.folderIdentity = identityOf(info);
		entry.newFileMode = newFileMode;
		entry.folder = share(std::move(descriptor));
		target = std::move(entry);
		return true;
	}

	bool resolveSibling(const OutputTarget& beside, const std::string& name, OutputTarget& target, std::string* error)
	{
		if (name.find('/') != std::string::npos)
			return setError(error, kNamesNoFile);
		Descriptor folder(::fcntl(beside.folderDescriptor(), F_DUPFD_CLOEXEC, 0));
		if (!folder.valid())
			return setError(error, std::strerror(errno));
		if (!resolveIn(std::move(folder), fs::path(beside.path).parent_path(), name, target, error))
			return false;
		target.given = (fs::path(beside.given).parent_path() / name).string();
		return true;
	}
}
