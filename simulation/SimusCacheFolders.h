#pragma once

// The SIMUS cache's folders, reached and cleaned without following links. The cache lives in the
// shared temporary folder and the tool runs as root: a folder planted there by another user (or a
// link to one of the user's own) must neither receive the cache nor lose its contents to the
// cache's upkeep. So every level is opened relative to the one above it with O_NOFOLLOW and kept
// only when it is a folder of the effective user that nobody else may write to; upkeep removes only
// regular files whose names are the cache's own, and folders only once they are empty.

#include <velquari/Core/Descriptor.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velquari::US::Simulation
{
	/// The innermost folder reached by `openCheckedFolders`, or why the walk stopped.
	struct CheckedFolder
	{
		Descriptor folder;
		/// Path text of the folder reached, or of the one that failed.
		std::string path;
		/// Why that folder must not be used; empty when `folder` is valid.
		std::string problem;
		/// The walk stopped at a level that does not exist (only without `create`).
		bool missing = false;
	};

	/// Opens `levels` one inside the other, starting from the folder `start` (opened as given: the
	/// temporary folder is the user's own choice). With `create`, a missing level is made with mode
	/// 0700. Each level must be a folder, not a link, owned by the effective user and not writable by
	/// its group or others.
	CheckedFolder openCheckedFolders(const std::string& start, const std::vector<std::string>& levels, bool create);
	/// The same for one more level, `name` in the folder `parent` reached that way.
	CheckedFolder openCheckedFolder(const CheckedFolder& parent, const std::string& name, bool create);

	/// Names of the cache's own files: "<decimal key>_simus.qxf" or "<decimal key>_parametrization.xml",
	/// also with the suffix of a temporary file that a writer left (".partial", ".partial-<pid>-<n>",
	/// ".tmp<pid>").
	bool isCacheEntryName(std::string_view name);
	/// Names of the version folders: a version text "<major>.<minor>.<patch>", optionally followed
	/// by "-<suffix>" and "+<build>".
	bool isVersionFolderName(std::string_view name);

	/// The names of the entries in `folder` (not "." and ".."), unsorted.
	std::vector<std::string> entryNames(const Descriptor& folder);
	/// Removes the regular files in `folder` with cache entry names that were last modified before
	/// `thresholdSeconds` (seconds since 1970); a link or anything else stays.
	void removeEntriesModifiedBefore(const Descriptor& folder, std::int64_t thresholdSeconds);
	/// Removes the version folder `name` in `parent` when it is a folder of the effective user (not a
	/// link): its cache entries, then the folder itself if that left it empty.
	void removeVersionFolder(const Descriptor& parent, const std::string& name);
	/// Removes the empty folder `name` in `parent`; a folder that still holds something stays.
	void removeEmptyFolder(const Descriptor& parent, const std::string& name);
}
