#include "processing/WorkingMemory.h"

#include <velquari/Core/Log.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "WorkingMemory";
		constexpr const char* kMemAvailableSource = "MemAvailable in /proc/meminfo";
		constexpr const char* kBadLimit = "{} is \"{}\": expected a whole number of MiB above 0; it is ignored";
		constexpr const char* kTooMuch =
		    "{} needs about {} MiB of working memory, but {} MiB are available ({}): {}";
		constexpr const char* kImageTask = "{} an image of {} x {} x {} pixels";
		constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

		std::optional<std::uint64_t> machineMemAvailable()
		{
			std::ifstream file("/proc/meminfo");
			if (!file)
				return std::nullopt;
			std::stringstream text;
			text << file.rdbuf();
			return memAvailableBytes(text.str());
		}

		/// The variable's limit in bytes; none when unset or empty, or (logged once) not a whole positive number.
		std::optional<std::uint64_t> configuredLimit(std::string& text)
		{
			const char* value = std::getenv(kMemoryLimitVariable);
			if (!value || !*value)
				return std::nullopt;
			text = value;
			errno = 0;
			char* end = nullptr;
			const unsigned long long mib = std::strtoull(value, &end, 10);
			if (*value >= '0' && *value <= '9' && *end == '\0' && errno == 0 && mib > 0)
				return saturatingProduct(mib, kMiB);
			static std::mutex mutex;
			static std::set<std::string> warned;
			std::lock_guard<std::mutex> lock(mutex);
			if (warned.insert(text).second)
				Log::write(Log::Warning, kLogCategory, kBadLimit, kMemoryLimitVariable, text);
			return std::nullopt;
		}
	}

	std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b)
	{
		if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
			return std::numeric_limits<std::uint64_t>::max();
		return a * b;
	}

	std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b)
	{
		return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
	}

	std::uint64_t imageBytes(const ImageDescriptor& d)
	{
		std::uint64_t bytes = std::uint64_t(std::max(pixelTypeSize(d.pixelType), 0));
		for (const int extent : {d.width, d.height, d.slices, d.channels})
			bytes = saturatingProduct(bytes, std::uint64_t(std::max(extent, 0)));
		return bytes;
	}

	std::optional<std::uint64_t> memAvailableBytes(std::string_view meminfo)
	{
		std::istringstream lines{std::string(meminfo)};
		std::string key;
		while (lines >> key)
		{
			if (key != "MemAvailable:")
			{
				lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
				continue;
			}
			std::uint64_t kB = 0;
			if (!(lines >> kB))
				return std::nullopt;
			return saturatingProduct(kB, 1024);
		}
		return std::nullopt;
	}

	std::optional<AvailableMemory> availableMemory()
	{
		std::string limitText;
		const std::optional<std::uint64_t> limit = configuredLimit(limitText);
		const std::optional<std::uint64_t> machine = machineMemAvailable();
		if (limit && (!machine || *limit < *machine))
			return AvailableMemory{*limit, fmt::format("{}={}", kMemoryLimitVariable, limitText)};
		if (machine)
			return AvailableMemory{*machine, kMemAvailableSource};
		return std::nullopt;
	}

	std::string workingMemoryRefusal(std::uint64_t bytes, std::string_view task, std::string_view remedy)
	{
		const std::optional<AvailableMemory> available = availableMemory();
		if (!available || bytes <= available->bytes)
			return {};
		// Rounded so that the figures never look as if the need fitted.
		const std::uint64_t neededMiB = bytes / kMiB + (bytes % kMiB != 0);
		return fmt::format(kTooMuch, task, neededMiB, available->bytes / kMiB, available->source, remedy);
	}

	std::string imageStepMemoryRefusal(std::uint64_t bytes, std::string_view verb, const ImageDescriptor& input,
	                                   std::string_view remedy)
	{
		// Formatted only when refused: every frame of a stream passes here.
		const std::optional<AvailableMemory> available = availableMemory();
		if (!available || bytes <= available->bytes)
			return {};
		return workingMemoryRefusal(bytes, fmt::format(kImageTask, verb, input.width, input.height, input.slices), remedy);
	}
}
