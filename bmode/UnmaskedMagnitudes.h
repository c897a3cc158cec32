#pragma once

// The magnitudes log compression compares with its reference, read from an image in memory: one
// masking rule and one magnitude for the step's warning and for the tool that sets the reference.
// Header-only: the host tool measures images with it without linking the plug-in.
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace Velquari::US
{
	/// Calls `visit(magnitude)` for every pixel of `image` that its mask leaves (mask value not 0):
	/// the root of the sum of its channels' squared original values, |RF| for one channel and
	/// sqrt(I^2 + Q^2) for two. A NaN sample gives a NaN magnitude.
	template <class Visit>
	void forEachUnmaskedMagnitude(const SharedImage& image, Visit&& visit)
	{
		const MemImage& mem = image.mem();
		const ImageDescriptor& d = mem.descriptor();
		const Mask* mask = image.mask().get();
		visitPixelType(d.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			if constexpr (std::is_arithmetic_v<T>)
			{
				const T* samples = static_cast<const T*>(mem.data());
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x)
						{
							const T* pixel = samples + d.index(x, y, z) * std::size_t(d.channels);
							if (mask && mask->maskValue(x, y, z, pixel) == 0)
								continue;
							double sum = 0;
							for (int c = 0; c < d.channels; ++c)
							{
								const double v = d.storageToOriginal(double(pixel[c]));
								sum += v * v;
							}
							visit(std::sqrt(sum));
						}
			}
		});
	}
}
