#include <velquari/Core/MemoryBudget.h>

#include <velquari/Core/Log.h>
#include <velquari/Core/detail/MemoryLimitsText.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace Velquari
{
	namespace M = detail::MemoryLimits;

	namespace
	{
		constexpr const char* kLogCategory = "WorkingMemory";
		constexpr const char* kMemAvailableSource = "MemAvailable in /proc/meminfo";
		constexpr const char* kCgroupSource = "the memory cgroup's limit";
		constexpr const char* kAddressSpaceSource = "the address-space limit (ulimit -v)";
		constexpr const char* kBadLimit = "{} is \"{}\": expected a whole number of MiB above 0; it is ignored";
		constexpr const char* kTooMuch = "{} needs about {} MiB of working memory, but {} MiB are available ({}): {}";
		constexpr const char* kAllocationFailed = "cannot allocate {} bytes (about {} MiB) for {}";
		constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

		std::optional<std::string> readText(const std::string& path)
		{
			std::ifstream file(path);
			if (!file)
				return std::nullopt;
			std::stringstream text;
			text << file.rdbuf();
			return text.str();
		}

		/// The number a cgroup file holds; false for "max", a missing file or anything else.
		bool readBytes(const std::string& path, std::uint64_t& value)
		{
			const std::optional<std::string> text = readText(path);
			const std::optional<std::uint64_t> bytes = text ? M::cgroupBytes(*text) : std::nullopt;
			value = bytes.value_or(0);
			return bytes.has_value();
		}

		std::uint64_t headroom(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

		std::optional<std::uint64_t> machineAvailable()
		{
			const std::optional<std::string> meminfo = readText("/proc/meminfo");
			return meminfo ? M::kilobyteLine(*meminfo, "MemAvailable:") : std::nullopt;
		}

		/// The limit and usage files of a memory cgroup.
		struct CgroupFiles
		{
			std::string limit;
			std::string usage;
		};

		/// The process's memory cgroups, its own and those above it, in every hierarchy that has the
		/// memory controller. Read once: the kernel takes its cgroup lock to write /proc/self/cgroup
		/// and mountinfo, which costs milliseconds on a busy machine, and a process is placed in its
		/// cgroup before it starts.
		const std::vector<CgroupFiles>& memoryCgroups()
		{
			static const std::vector<CgroupFiles> cgroups = [] {
				std::vector<CgroupFiles> found;
				const std::optional<std::string> mountinfo = readText("/proc/self/mountinfo");
				const std::optional<std::string> paths = readText("/proc/self/cgroup");
				if (!mountinfo || !paths)
					return found;
				for (const M::CgroupMount& mount : M::memoryMounts(*mountinfo))
					if (const std::optional<std::string> path = M::cgroupPath(*paths, mount.unified))
						for (const std::string& folder : M::cgroupFolders(mount, *path))
							found.push_back(mount.unified ? CgroupFiles{folder + "/memory.max", folder + "/memory.current"}
							                              : CgroupFiles{folder + "/memory.limit_in_bytes",
							                                            folder + "/memory.usage_in_bytes"});
				return found;
			}();
			return cgroups;
		}

		/// The least headroom of the process's memory cgroups.
		std::optional<std::uint64_t> cgroupAvailable()
		{
			std::optional<std::uint64_t> least;
			for (const CgroupFiles& files : memoryCgroups())
			{
				std::uint64_t limit = 0;
				std::uint64_t usage = 0;
				if (!readBytes(files.limit, limit) || !readBytes(files.usage, usage))
					continue;
				if (!least || headroom(limit, usage) < *least)
					least = headroom(limit, usage);
			}
			return least;
		}

		/// RLIMIT_AS less the address space the process has mapped.
		std::optional<std::uint64_t> addressSpaceAvailable()
		{
			rlimit limit{};
			if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
				return std::nullopt;
			const std::optional<std::string> status = readText("/proc/self/status");
			const std::optional<std::uint64_t> mapped = status ? M::kilobyteLine(*status, "VmSize:") : std::nullopt;
			return headroom(std::uint64_t(limit.rlim_cur), mapped.value_or(0));
		}

		/// The variable's limit in bytes; none when unset or empty, or (logged once) not a whole positive number.
		std::optional<std::uint64_t> configuredLimit(std::string& text)
		{
			const char* value = std::getenv(memoryLimitVariable);
			if (!value || !*value)
				return std::nullopt;
			text = value;
			errno = 0;
			char* end = nullptr;
			const unsigned long long mib = std::strtoull(value, &end, 10);
			if (*value >= '0' && *value <= '9' && *end == '\0' && errno == 0 && mib > 0)
				return mib > std::numeric_limits<std::uint64_t>::max() / kMiB ? std::numeric_limits<std::uint64_t>::max()
				                                                               : mib * kMiB;
			static std::mutex mutex;
			static std::set<std::string> warned;
			std::lock_guard<std::mutex> lock(mutex);
			if (warned.insert(text).second)
				Log::write(Log::Warning, kLogCategory, kBadLimit, memoryLimitVariable, text);
			return std::nullopt;
		}

		/// MiB of `bytes`, rounded up: a need never reads as if it fitted.
		std::uint64_t mibAbove(std::uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0); }
	}

	std::optional<AvailableMemory> availableMemory()
	{
		std::optional<AvailableMemory> least;
		const auto consider = [&](std::optional<std::uint64_t> bytes, auto&& source) {
			if (bytes && (!least || *bytes < least->bytes))
				least = AvailableMemory{*bytes, std::string(source())};
		};
		consider(machineAvailable(), [] { return kMemAvailableSource; });
		consider(cgroupAvailable(), [] { return kCgroupSource; });
		consider(addressSpaceAvailable(), [] { return kAddressSpaceSource; });
		std::string limitText;
		consider(configuredLimit(limitText), [&] { return fmt::format("{}={}", memoryLimitVariable, limitText); });
		return least;
	}

	std::string memoryRefusal(std::uint64_t bytes, std::string_view task, std::string_view remedy)
	{
		const std::optional<AvailableMemory> available = availableMemory();
		if (!available || bytes <= available->bytes)
			return {};
		return fmt::format(kTooMuch, task, mibAbove(bytes), available->bytes / kMiB, available->source, remedy);
	}

	AllocationFailure::AllocationFailure(std::uint64_t bytes, std::string_view what)
	    : m_bytes(bytes), m_message(fmt::format(kAllocationFailed, bytes, mibAbove(bytes), what))
	{
	}
}
