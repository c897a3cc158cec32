#pragma once

// What a step may allocate for the sizes it is given: checked before it allocates, so that sizes
// within a parameter's range but past the machine's memory are refused with the figures instead
// of taking the machine (or being killed by it) part way.
#include <velquari/Lib/ImageDescriptor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Velquari::US
{
	/// Lowers the memory the steps count on to this many MiB when set (a whole positive number):
	/// to keep room for other work, and for tests that need a limit of their own.
	inline constexpr const char* kMemoryLimitVariable = "QUORVANE_MEMORY_LIMIT_MIB";

	/// Where the figure of `availableMemory` comes from.
	struct AvailableMemory
	{
		std::uint64_t bytes = 0;
		/// "MemAvailable in /proc/meminfo" or "QUORVANE_MEMORY_LIMIT_MIB=<value>".
		std::string source;
	};

	/// The bytes of "MemAvailable:" in the text of /proc/meminfo (given in kB there); none when the
	/// line is missing or unreadable.
	std::optional<std::uint64_t> memAvailableBytes(std::string_view meminfo);

	/// The memory the machine can give now: MemAvailable of /proc/meminfo, or `kMemoryLimitVariable`
	/// when that is lower (or MemAvailable unknown). None when neither is known. A value of the
	/// variable that is no whole positive number is logged as a warning (once per value) and ignored.
	std::optional<AvailableMemory> availableMemory();

	/// Why a step cannot take `bytes` of working memory now: more than `availableMemory`. `task` says
	/// what needs it ("Beamforming into 16384 x 8192 x 1 pixels"), `remedy` what to change ("choose
	/// a smaller \"outputSize\""). Empty when it fits or nothing is known of the memory.
	std::string workingMemoryRefusal(std::uint64_t bytes, std::string_view task, std::string_view remedy);

	/// `workingMemoryRefusal` for a step whose working memory follows from its input image: the
	/// task "<verb> an image of W x H x S pixels", the remedy `remedy`.
	std::string imageStepMemoryRefusal(std::uint64_t bytes, std::string_view verb, const ImageDescriptor& input,
	                                   std::string_view remedy);
	/// What to change when an image is too large for a step.
	inline constexpr const char* kSmallerImagesRemedy = "give it smaller images (fewer channels, samples or events per frame)";

	/// a * b, or the largest value instead of wrapping: estimates of sizes up to 2^31 - 1 per extent.
	std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b);
	/// a + b, or the largest value instead of wrapping.
	std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b);
	/// The bytes of the samples of an image of `descriptor` (saturating; extents below 0 count as 0).
	std::uint64_t imageBytes(const ImageDescriptor& descriptor);
}
