/*
 * Parses the kernel's memory texts: "Key: N kB" lines of /proc/meminfo and status, the number in a
 * cgroup limit file, the mountinfo lines of cgroup mounts with the memory controller, and
 * /proc/self/cgroup lines. cgroupFolders joins a mount and the process's cgroup path into the
 * folders to read, deepest first. Numbers are parsed without overflow, and anything unexpected
 * yields nothing.
 */
#include <velquari/Core/detail/MemoryLimitsText.h>

#include <limits>
#include <sstream>

namespace Velquari::detail::MemoryLimits
{
	namespace
	{
		/// `text` as one whole number of up to 20 digits, without overflow.
		std::optional<std::uint64_t> wholeNumber(std::string_view text)
		{
			// Twenty digits hold the largest uint64 (18446744073709551615); longer text is refused
			// early, and the overflow checks catch 20-digit values above it.
			if (text.empty() || text.size() > 20)
				return std::nullopt;
			std::uint64_t value = 0;
			for (const char c : text)
				if (c < '0' || c > '9' || __builtin_mul_overflow(value, std::uint64_t(10), &value) ||
				    __builtin_add_overflow(value, std::uint64_t(c - '0'), &value))
					return std::nullopt;
			return value;
		}

		std::vector<std::string> split(std::string_view text, char separator)
		{
			std::vector<std::string> parts;
			std::size_t begin = 0;
			for (;;)
			{
				const std::size_t end = text.find(separator, begin);
				// A trailing separator yields a final empty part: "a," splits into "a" and "".
				parts.emplace_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
				if (end == std::string_view::npos)
					return parts;
				begin = end + 1;
			}
		}

		/// The kernel writes space, tab, newline and backslash in mount paths as "\ooo".
		std::string unescape(std::string_view text)
		{
			std::string plain;
			for (std::size_t i = 0; i < text.size(); ++i)
			{
				const auto octal = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '7'; };
				// Three octal digits must follow the backslash: "\040" becomes a space (4*8 = 32),
				// while any other backslash is kept as it is.
				if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3))
				{
					plain += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
					i += 3;
				}
				else
					plain += text[i];
			}
			return plain;
		}
	}

	std::optional<std::uint64_t> kilobyteLine(std::string_view text, std::string_view key)
	{
		std::istringstream lines{std::string(text)};
		std::string word;
		while (lines >> word)
		{
			if (word != key)
			{
				// Skips the rest of a line that does not match, so the key is only matched as a
				// line's first word.
				lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
				continue;
			}
			std::string number;
			lines >> number;
			const std::optional<std::uint64_t> kB = wholeNumber(number);
			if (!kB || *kB > std::numeric_limits<std::uint64_t>::max() / 1024)
				return std::nullopt;
			return *kB * 1024;
		}
		return std::nullopt;
	}

	std::optional<std::uint64_t> cgroupBytes(std::string_view text)
	{
		// Cgroup files end with a newline; "max" does not parse and yields nothing.
		while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
			text.remove_suffix(1);
		return wholeNumber(text);
	}

	std::vector<CgroupMount> memoryMounts(std::string_view mountinfo)
	{
		std::vector<CgroupMount> mounts;
		for (const std::string& line : split(mountinfo, '\n'))
		{
			// "<id> <parent> <major:minor> <root> <mount point> <options> [optional fields] - <type> <source> <super options>"
			std::vector<std::string> fields;
			std::istringstream words(line);
			for (std::string word; words >> word;)
				fields.push_back(word);
			// Six fixed fields come before the optional ones, so the "-" separator is searched
			// from index 6.
			std::size_t dash = 6;
			while (dash < fields.size() && fields[dash] != "-")
				++dash;
			if (dash + 1 >= fields.size())
				continue;
			const std::string& type = fields[dash + 1];
			bool memory = type == "cgroup2";
			// A cgroup v1 mount counts only if its super options list "memory"; any cgroup2 mount
			// counts.
			if (type == "cgroup" && dash + 3 < fields.size())
				for (const std::string& option : split(fields[dash + 3], ','))
					memory = memory || option == "memory";
			if (memory)
				mounts.push_back({unescape(fields[4]), unescape(fields[3]), type == "cgroup2"});
		}
		return mounts;
	}

	std::optional<std::string> cgroupPath(std::string_view procCgroup, bool unified)
	{
		for (const std::string& line : split(procCgroup, '\n'))
		{
			// "<hierarchy id>:<controllers>:<path>"; the path may hold colons itself.
			const std::size_t first = line.find(':');
			const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
			if (second == std::string::npos)
				continue;
			const std::string id = line.substr(0, first);
			const std::string controllers = line.substr(first + 1, second - first - 1);
			// The v2 entry has id 0 and no controllers, as in "0::/user.slice".
			bool matches = unified && id == "0" && controllers.empty();
			if (!unified)
				for (const std::string& controller : split(controllers, ','))
					matches = matches || controller == "memory";
			if (matches)
				return line.substr(second + 1);
		}
		return std::nullopt;
	}

	std::vector<std::string> cgroupFolders(const CgroupMount& mount, std::string_view path)
	{
		if (path.empty() || path.front() != '/')
			return {};
		std::string_view relative = path;
		if (mount.root != "/")
		{
			// The path must lie under the mount's root at a component boundary: root "/a" accepts
			// "/a/b" but not "/ab".
			if (path.substr(0, mount.root.size()) != mount.root ||
			    (path.size() > mount.root.size() && path[mount.root.size()] != '/'))
				return {};
			relative = path.substr(mount.root.size());
		}
		std::vector<std::string> parts;
		for (const std::string& part : split(relative, '/'))
		{
			// A path out of the mounted part (a cgroup namespace's view of another) is none of these.
			if (part == "..")
				return {};
			if (!part.empty() && part != ".")
				parts.push_back(part);
		}
		std::vector<std::string> folders;
		std::string folder = mount.mountPoint;
		folders.push_back(folder);
		for (const std::string& part : parts)
		{
			folder += (folder.empty() || folder.back() != '/' ? "/" : "") + part;
			folders.push_back(folder);
		}
		// Mount point "/sys/fs/cgroup" and path "/a/b" give "/sys/fs/cgroup/a/b",
		// "/sys/fs/cgroup/a", "/sys/fs/cgroup", in that order.
		return {folders.rbegin(), folders.rend()};
	}
}
