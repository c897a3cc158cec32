/*
 * Estimates working-memory sizes without wrapping and turns an estimate above the host's available
 * memory into a refusal text. `imageBytes` multiplies the pixel size by each extent through
 * `saturatingProduct`; `imageStepMemoryRefusal` compares a byte count with `availableMemory` first
 * and only then formats the task.
 */
#include "processing/WorkingMemory.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kImageTask = "{} an image of {} x {} x {} pixels";
	}

	std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b)
	{
		// a * b wraps exactly when b > max / a; a == 0 skips the division and yields 0.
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
		// Example: 2-byte pixels, 512 x 256 x 1 slice x 2 channels give 524288 bytes; a negative
		// extent makes the product 0.
		std::uint64_t bytes = std::uint64_t(std::max(pixelTypeSize(d.pixelType), 0));
		for (const int extent : {d.width, d.height, d.slices, d.channels})
			bytes = saturatingProduct(bytes, std::uint64_t(std::max(extent, 0)));
		return bytes;
	}

	std::string workingMemoryRefusal(std::uint64_t bytes, std::string_view task, std::string_view remedy)
	{
		return memoryRefusal(bytes, task, remedy);
	}

	std::string imageStepMemoryRefusal(std::uint64_t bytes, std::string_view verb, const ImageDescriptor& input,
	                                   std::string_view remedy)
	{
		// Formatted only when refused: every frame of a stream passes here.
		const std::optional<AvailableMemory> available = availableMemory();
		// An empty string means no refusal: memory unknown, or the bytes fit.
		if (!available || bytes <= available->bytes)
			return {};
		return workingMemoryRefusal(bytes, fmt::format(kImageTask, verb, input.width, input.height, input.slices), remedy);
	}
}
