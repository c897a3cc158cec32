#pragma once

#include <velquari/Lib/ImageDescriptor.h>

#include <string>

namespace Velquari::US
{
	/// Whether an image of `descriptor` holds no sample: an extent or the channel count below 1.
	/// Such an image may still declare any other extent, up to 2^31 - 1: loops, launches and
	/// divisions sized by those must not run.
	bool holdsNoSamples(const ImageDescriptor& descriptor);

	/// Why a step refuses an image of `descriptor`: it holds no sample. Empty when it holds some.
	std::string emptyImageRefusal(const ImageDescriptor& descriptor);
}
