/*
 * Turns an image into a float magnitude for display and checks whether it has any usable pixel.
 * Both dispatch on the pixel type with visitPixelType and read the in-memory samples, where pixel
 * (x, y, z) starts at index(x, y, z) times the channel count. Pixels the mask gives 0 are skipped.
 */
#include "DisplayImage.h"

#include <velquari/Lib/PixelType.h>

#include <cmath>
#include <limits>

namespace Velquari::Tool
{
	std::unique_ptr<MemImage> displayMagnitude(const SharedImage& image)
	{
		const MemImage& mem = image.mem();
		const ImageDescriptor& in = mem.descriptor();
		// One float channel, same width and height and spacing, one slice, so only slice 0 of the
		// input is read.
		ImageDescriptor outDescriptor(PixelType::Float, in.width, in.height, 1, 1);
		outDescriptor.spacing = in.spacing;
		auto out = std::make_unique<TypedImage<float>>(outDescriptor);
		const Mask* mask = image.mask().get();

		// visitPixelType returns false when the type has no typed access, and then no image is
		// returned.
		const bool typed = visitPixelType(in.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			const T* samples = static_cast<const T*>(mem.data());
			for (int y = 0; y < in.height; ++y)
				for (int x = 0; x < in.width; ++x)
				{
					const T* pixel = samples + in.index(x, y, 0) * std::size_t(in.channels);
					if (mask && mask->maskValue(x, y, 0, pixel) == 0)
					{
						out->at(x, y) = std::numeric_limits<float>::quiet_NaN();
						continue;
					}
					double sum = 0;
					for (int k = 0; k < in.channels; ++k)
						sum += double(pixel[k]) * double(pixel[k]);
					out->at(x, y) = float(std::sqrt(sum));
				}
		});
		if (!typed)
			return nullptr;
		return out;
	}

	bool hasValidPixel(const SharedImage& image)
	{
		const MemImage& mem = image.mem();
		const ImageDescriptor& d = mem.descriptor();
		const Mask* mask = image.mask().get();
		bool valid = true;
		visitPixelType(d.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			const T* samples = static_cast<const T*>(mem.data());
			// Cleared only inside the visitor, so a type the visitor cannot handle leaves the
			// answer true; all loops stop at the first non-NaN sample, and integer samples never
			// compare as NaN.
			valid = false;
			for (int z = 0; z < d.slices && !valid; ++z)
				for (int y = 0; y < d.height && !valid; ++y)
					for (int x = 0; x < d.width && !valid; ++x)
					{
						const T* pixel = samples + d.index(x, y, z) * std::size_t(d.channels);
						if (mask && mask->maskValue(x, y, z, pixel) == 0)
							continue;
						for (int k = 0; k < d.channels && !valid; ++k)
							valid = !std::isnan(double(pixel[k]));
					}
		});
		return valid;
	}
}
