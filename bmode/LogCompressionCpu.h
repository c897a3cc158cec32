#pragma once

#include "bmode/LogCompressionAlgorithm.h"

#include <velquari/Lib/SharedImage.h>

#include <memory>

namespace Velquari::US::LogCompressionCpu
{
	/// Whether `compress` takes `image`: float samples as stored (no intensity mapping), 1 or 2
	/// channels, no mask.
	bool applies(const SharedImage& image);

	/// The log compression of `image` (which `applies` takes) in one pass on all cores, with the
	/// values of the image-math expression's CPU evaluation: every step in double, in the same
	/// order, the same comparisons for the floor and the clamp (NaN passes them), stored as that
	/// evaluation stores 8 bits or floats. The frame's whole envelope costs one pass instead of a
	/// walk of the expression tree per pixel. Parameters are checked by the caller.
	std::shared_ptr<SharedImage> compress(const SharedImage& image, const LogCompressionAlgorithm::Parameters& parameters);
}
