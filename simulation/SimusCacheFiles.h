#pragma once

// The SIMUS cache's entry files, reached by name inside a folder checked by `openCheckedFolders`
// and held open. The tool runs as root and the cache lives in the shared temporary folder: once a
// folder is checked, another user may still swap one of its parents (or the folder itself) for a
// link. Every file is therefore created, read, renamed and removed relative to the folder's
// descriptor, never by path, and no link is followed.

#include "simulation/SimusCacheFolders.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Velquari::US::Simulation
{
	/// The regular file `name` in `folder`, open for reading; invalid when it is missing, a link
	/// or anything but a regular file (a FIFO is not waited for).
	Descriptor openEntry(const Descriptor& folder, const std::string& name);
	/// The bytes of the open file, read from its start; nothing when it holds more than `limit`
	/// bytes or cannot be read.
	std::optional<std::string> readEntry(const Descriptor& file, std::uint64_t limit);
	/// Puts a new file `name` in `folder`: `write` fills a temporary sibling of the cache's own
	/// (created for this call alone, mode 0600), which then replaces `name` by a rename once it is
	/// complete and on disk. False, with the temporary file removed, when any of that fails.
	bool replaceEntry(const Descriptor& folder, const std::string& name, const std::function<bool(int fd)>& write);
	/// Writes all of `bytes` to `fd`; whether it could.
	bool writeBytes(int fd, std::string_view bytes);
	/// Removes `name` in `folder` when it is a regular file; a link or a folder there stays.
	void removeEntry(const Descriptor& folder, const std::string& name);
}
