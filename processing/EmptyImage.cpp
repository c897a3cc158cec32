/*
 * Detects descriptors that hold no samples and turns them into a refusal message that describes
 * the descriptor.
 */
#include "processing/EmptyImage.h"

#include "processing/ImageDescriptorText.h"

#include <fmt/format.h>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kNoSamples =
		    "The image holds no samples ({}): a step needs at least 1 pixel along each axis and 1 channel";
	}

	bool holdsNoSamples(const ImageDescriptor& d)
	{
		// Each extent is tested on its own, so 0 x 2048 x 10 counts as empty.
		return d.width < 1 || d.height < 1 || d.slices < 1 || d.channels < 1;
	}

	std::string emptyImageRefusal(const ImageDescriptor& descriptor)
	{
		return holdsNoSamples(descriptor) ? fmt::format(kNoSamples, imageDescriptorText(descriptor)) : std::string();
	}
}
