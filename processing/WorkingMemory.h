#pragma once

// What a step may allocate for the sizes it is given: checked before it allocates, so that sizes
// within a parameter's range but past the machine's memory are refused with the figures instead
// of taking the machine (or being killed by it) part way.
#include <velquari/Core/MemoryBudget.h>
#include <velquari/Lib/ImageDescriptor.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Velquari::US
{
	/// The budget is the host's (velquari/Core/MemoryBudget.h); the steps see it under these names.
	inline constexpr const char* kMemoryLimitVariable = Velquari::memoryLimitVariable;
	using Velquari::AvailableMemory;
	using Velquari::availableMemory;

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
