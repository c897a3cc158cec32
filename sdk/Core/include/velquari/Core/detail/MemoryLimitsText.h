#pragma once

// The texts the memory budget reads (/proc/meminfo, /proc/self/status, /proc/self/cgroup,
// /proc/self/mountinfo and the cgroup's files), parsed by pure functions so that every form the
// kernel writes can be tested without the machine having it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velquari::detail::MemoryLimits
{
	/// The bytes of the line `key` ("MemAvailable:", "VmSize:") of /proc/meminfo or
	/// /proc/self/status, given in kB there; none when the line is missing or unreadable.
	std::optional<std::uint64_t> kilobyteLine(std::string_view text, std::string_view key);

	/// The bytes a cgroup file holds ("memory.max", "memory.limit_in_bytes", ...): one whole number;
	/// none for "max" (no limit) or anything else.
	std::optional<std::uint64_t> cgroupBytes(std::string_view text);

	/// A mounted hierarchy of the memory controller.
	struct CgroupMount
	{
		/// Where it is mounted ("/sys/fs/cgroup/memory").
		std::string mountPoint;
		/// Which of its cgroups is mounted there ("/" but for a container's view of its own).
		std::string root;
		/// cgroup v2 (memory.max, memory.current) rather than v1 (memory.limit_in_bytes, memory.usage_in_bytes).
		bool unified = false;
	};

	/// The memory hierarchies of /proc/self/mountinfo: every cgroup2 mount and the cgroup v1 mounts
	/// that carry the "memory" controller. Octal escapes of the paths ("\040") are decoded.
	std::vector<CgroupMount> memoryMounts(std::string_view mountinfo);

	/// The process's cgroup in a hierarchy, from /proc/self/cgroup: the "0::<path>" line for
	/// cgroup v2, the line listing "memory" among its controllers for v1.
	std::optional<std::string> cgroupPath(std::string_view procCgroup, bool unified);

	/// The folders of the cgroups from the process's (`path`) up to the one mounted at `mount`,
	/// the process's own first; none when `path` lies outside what is mounted there.
	std::vector<std::string> cgroupFolders(const CgroupMount& mount, std::string_view path);
}
