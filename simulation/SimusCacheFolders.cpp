/*
 * Walks the cache's folder levels, opening each relative to the one above. A level that is a link,
 * not a folder, owned by another user or writable by group or others is rejected, and the reason
 * goes into a CheckedFolder. Upkeep lists a folder through a second descriptor and unlinks only
 * regular files whose names match the cache's patterns. Folders are removed only once they are
 * empty. The name patterns are built once, on first use.
 */
#include "simulation/SimusCacheFolders.h"

#include "simulation/Messages.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::US::Simulation
{
	namespace
	{
		// O_NOFOLLOW makes opening a link fail and O_DIRECTORY makes anything but a folder fail,
		// so these descriptors never lead through a link.
		constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

		/// Why the folder of `status` must not hold the cache, or nothing.
		std::string folderProblem(const struct stat& status)
		{
			if (!S_ISDIR(status.st_mode))
				return messages::cacheFolderNotAFolder;
			// Ownership is compared with the effective user, so a folder planted by anyone else is
			// refused whatever its mode.
			if (status.st_uid != ::geteuid())
				return fmt::format(messages::cacheFolderOwner, status.st_uid, ::geteuid());
			if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
				return fmt::format(messages::cacheFolderWritable, status.st_mode & 07777);
			return std::string();
		}

		/// Opens `name` in `parent` as a checked folder (see openCheckedFolders).
		Descriptor openChecked(int parent, const std::string& name, bool create, std::string& problem, bool& missing)
		{
			// EEXIST is not an error here: an existing level, even a link standing there, is
			// opened and checked below like a new one.
			if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
			{
				problem = fmt::format(messages::cacheFolderNotOpened, std::strerror(errno));
				return Descriptor();
			}
			Descriptor folder(::openat(parent, name.c_str(), kFolderFlags));
			if (!folder.valid())
			{
				const int error = errno;
				struct stat status{};
				// O_NOFOLLOW on a link fails with ELOOP; say what stands there.
				if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
					problem = messages::cacheFolderIsALink;
				else if (error == ENOTDIR)
					problem = messages::cacheFolderNotAFolder;
				else
				{
					// Only ENOENT marks the level missing, so callers can tell an absent folder
					// from one that is refused.
					missing = error == ENOENT;
					problem = fmt::format(messages::cacheFolderNotOpened, std::strerror(error));
				}
				return Descriptor();
			}
			struct stat status{};
			if (::fstat(folder.get(), &status) != 0)
			{
				problem = fmt::format(messages::cacheFolderNotOpened, std::strerror(errno));
				return Descriptor();
			}
			problem = folderProblem(status);
			// The descriptor is dropped when a check fails, so callers only ever hold a folder
			// that passed them.
			return problem.empty() ? std::move(folder) : Descriptor();
		}

		/// Whether `name` in `parent` is a regular file (not following a link); its status then.
		bool regularFile(int parent, const std::string& name, struct stat& status)
		{
			return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
		}
	}

	CheckedFolder openCheckedFolders(const std::string& start, const std::vector<std::string>& levels, bool create)
	{
		CheckedFolder result;
		result.path = start;
		// The start folder is opened as given, without O_NOFOLLOW and without the ownership
		// checks.
		result.folder = Descriptor(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (!result.folder.valid())
		{
			result.missing = errno == ENOENT;
			result.problem = fmt::format(messages::cacheFolderNotOpened, std::strerror(errno));
			return result;
		}
		for (const std::string& level : levels)
		{
			result.path += "/" + level;
			// Each level is opened through the previous level's descriptor, so a parent swapped
			// for a link after its check cannot redirect the walk. On failure, path and problem
			// name the level that failed.
			Descriptor next = openChecked(result.folder.get(), level, create, result.problem, result.missing);
			result.folder = std::move(next);
			if (!result.folder.valid())
				return result;
		}
		return result;
	}

	CheckedFolder openCheckedFolder(const CheckedFolder& parent, const std::string& name, bool create)
	{
		CheckedFolder result;
		result.path = parent.path + "/" + name;
		result.folder = openChecked(parent.folder.get(), name, create, result.problem, result.missing);
		return result;
	}

	bool isCacheEntryName(std::string_view name)
	{
		// regex_match must cover the whole name. For example "123_simus.qxf.partial-42-7" and
		// "5_parametrization.xml.tmp99" match, while "abc_simus.qxf" and "123_simus.qxf.bak" do
		// not.
		static const std::regex pattern(R"([0-9]+_(simus\.qxf|parametrization\.xml)(\.partial(-[0-9]+-[0-9]+)?|\.tmp[0-9]+)?)");
		return std::regex_match(name.begin(), name.end(), pattern);
	}

	bool isVersionFolderName(std::string_view name)
	{
		// For example "1.4.0" and "1.4.0-rc.1+build.5" match, while "1.4" and "v1.4.0" do not.
		static const std::regex pattern(R"([0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)");
		return std::regex_match(name.begin(), name.end(), pattern);
	}

	std::vector<std::string> entryNames(const Descriptor& folder)
	{
		std::vector<std::string> names;
		// fdopendir takes over the descriptor it is given: a duplicate of ours.
		const int fd = ::openat(folder.get(), ".", kFolderFlags);
		if (fd < 0)
			return names;
		DIR* listing = ::fdopendir(fd);
		if (!listing)
		{
			::close(fd);
			return names;
		}
		while (const dirent* entry = ::readdir(listing))
		{
			const std::string name = entry->d_name;
			if (name != "." && name != "..")
				names.push_back(name);
		}
		::closedir(listing);
		return names;
	}

	void removeEntriesModifiedBefore(const Descriptor& folder, std::int64_t thresholdSeconds)
	{
		for (const std::string& name : entryNames(folder))
		{
			struct stat status{};
			// A link or other non-regular file named like an entry is kept. The comparison is
			// strict, so an entry modified in the very threshold second stays.
			if (isCacheEntryName(name) && regularFile(folder.get(), name, status) &&
			    std::int64_t(status.st_mtim.tv_sec) < thresholdSeconds)
				::unlinkat(folder.get(), name.c_str(), 0);
		}
	}

	void removeVersionFolder(const Descriptor& parent, const std::string& name)
	{
		std::string problem;
		bool missing = false;
		// Opened without create: a link, a non-folder, or a folder that is foreign or writable by
		// others is left wholly untouched.
		const Descriptor folder = openChecked(parent.get(), name, false, problem, missing);
		if (!folder.valid())
			return;
		for (const std::string& entry : entryNames(folder))
		{
			struct stat status{};
			if (isCacheEntryName(entry) && regularFile(folder.get(), entry, status))
				::unlinkat(folder.get(), entry.c_str(), 0);
		}
		// Files with other names stay, so a folder that still holds them survives the removal.
		removeEmptyFolder(parent, name);
	}

	void removeEmptyFolder(const Descriptor& parent, const std::string& name)
	{
		// rmdir removes neither a link nor a folder that holds anything.
		::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
	}
}
