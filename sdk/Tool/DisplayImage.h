#pragma once

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>

#include <memory>

namespace Velquari::Tool
{
	/// Slice 0 of `image` as one float channel for display: the magnitude of each pixel (|v| for
	/// one channel, the Euclidean norm of all channels, e.g. sqrt(I^2 + Q^2)), NaN where the image's
	/// mask marks the pixel invalid (so that masked int16 pixels, -32768, are not drawn as the
	/// brightest). Null for pixel types without typed access (half floats, unknown codes).
	std::unique_ptr<MemImage> displayMagnitude(const SharedImage& image);

	/// Whether any pixel of `image` (every slice) holds a value: one its mask does not mark invalid
	/// and, for floating-point samples, whose channels are not all NaN. True for pixel types
	/// without typed access (half floats, unknown codes), which it cannot judge.
	bool hasValidPixel(const SharedImage& image);
}
