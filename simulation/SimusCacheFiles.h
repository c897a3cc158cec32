#pragma once

// The SIMUS cache's entry files, reached by name inside a folder checked by `openCheckedFolders`
// and held open. The tool runs as root and the cache lives in the shared temporary folder: once a
// folder is checked, another user may still swap one of its parents (or the folder itself) for a
// link. Every file is therefore created, read, renamed and removed relative to the folder's
// descriptor, never by path, and no link is followed (new ones are written through the host layer's
// OutputFile, as entries of the folder's own).

#include "simulation/SimusCacheFolders.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Velquari::US::Simulation
{
	/// The regular file `name` in `folder`, open for reading; invalid when it is missing, a link
	/// or anything but a regular file (a FIFO is not waited for).
	Descriptor openEntry(const Descriptor& folder, const std::string& name);
	/// The bytes of the open file, read from its start; nothing when it holds more than `limit`
	/// bytes or cannot be read.
	std::optional<std::string> readEntry(const Descriptor& file, std::uint64_t limit);
	/// Removes `name` in `folder` when it is a regular file; a link or a folder there stays.
	void removeEntry(const Descriptor& folder, const std::string& name);
}
