#include "simulation/FrameImageMath.h"

#include <imagemath/ImageMath.h>

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace Velquari::US::Simulation
{
	namespace
	{
		constexpr const char* kEchoShapeMismatch =
		    "SIMUS echoes of {} x {} x {} samples with {} channels cannot be added to a frame of {} x {} x {} samples "
		    "with {} channels";
	}

	void fillWithNoise(SharedImage& frame, float amplitude, std::int32_t seed)
	{
		(void)amplitude;
		(void)seed;
		const std::shared_ptr<MemImage> samples = frame.sharedMem();
		std::fill(static_cast<char*>(samples->data()), static_cast<char*>(samples->data()) + samples->descriptor().byteSize(),
		          0);
		frame.setDirtyMem();
	}

	void addScaledEchoes(SharedImage& frame, const SharedImage& echoes, float amplitude)
	{
		const ImageDescriptor f = frame.descriptor();
		const ImageDescriptor e = echoes.descriptor();
		if (f.width != e.width || f.height != e.height || f.slices != e.slices || f.channels != e.channels)
			throw std::invalid_argument(fmt::format(kEchoShapeMismatch, e.width, e.height, e.slices, e.channels, f.width,
			                                        f.height, f.slices, f.channels));
		using namespace ImageMath;
		Array<SharedImage> output(&frame);
		const auto sum = Array<const SharedImage>(&frame) + Array<const SharedImage>(&echoes) * Scalar<float>(amplitude);
		const bool known = visitPixelType(f.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			if constexpr (std::is_integral_v<T>)
				output = sum.clamp(double(std::numeric_limits<T>::min()),
				                   int(std::min<std::int64_t>(std::numeric_limits<T>::max(), std::numeric_limits<int>::max())));
			else
				output = sum;
		});
		if (!known)
			output = sum;
	}
}
