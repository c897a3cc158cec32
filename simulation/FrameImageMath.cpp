/*
 * Runs the image-math steps of a simulated frame: noise fill, on the GPU or the CPU depending on
 * the chosen path and on whether a GL context is current, and a scaled addition of echoes. The
 * addition saturates integer pixel types.
 */
#include "simulation/FrameImageMath.h"

#include "simulation/Messages.h"
#include "simulation/NoiseCpu.h"

#include <processing/ComputePath.h>

#include <imagemath/FrameStatements.h>
#include <imagemath/ImageMath.h>

#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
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

	// Resolves the path from the environment variable and logs under the simulation category.
	bool noiseOnGl() { return chosenPath(kNoisePathVariable, messages::logCategory) == ComputePath::Gl; }

	void fillWithNoise(SharedImage& frame, float amplitude, std::int32_t seed)
	{
		// Without a current context the GL path cannot run, so even a forced GL choice falls back
		// to the CPU.
		if (!noiseOnGl() || !GL::ContextManager::hasCurrent())
		{
			fillWithNoiseCpu(*frame.sharedMem(), amplitude, seed);
			// The host memory was written directly, so the image is told that its memory copy
			// changed.
			frame.setDirtyMem();
			return;
		}
		// Binding the output to frame makes the assignment below write the generated noise into
		// the frame.
		ImageMath::Array<SharedImage> output(&frame);
		output = ImageMath::cappedNoise(frame, ImageMath::NoiseType::Gaussian, 0.0f, amplitude, seed);
	}

	void addScaledEchoes(SharedImage& frame, SharedImage& echoes, float amplitude)
	{
		const ImageDescriptor f = frame.descriptor();
		const ImageDescriptor e = echoes.descriptor();
		// Only extents and channel count must match; the pixel types may differ.
		if (f.width != e.width || f.height != e.height || f.slices != e.slices || f.channels != e.channels)
			throw std::invalid_argument(fmt::format(kEchoShapeMismatch, e.width, e.height, e.slices, e.channels, f.width,
			                                        f.height, f.slices, f.channels));
		ImageMath::Array<SharedImage> output(&frame);
		const auto sum = ImageMath::scaledAdd(frame, echoes, amplitude);
		// Integer frames saturate: echoes that add up beyond the sample type must not wrap around.
		const bool known = visitPixelType(f.pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			if constexpr (std::is_integral_v<T>)
				output = sum.clamp(double(std::numeric_limits<T>::min()),
				                   int(std::min<std::int64_t>(std::numeric_limits<T>::max(), std::numeric_limits<int>::max())));
			else
				output = sum;
		});
		// visitPixelType returned false, so the pixel type has no known sample type and the sum is
		// stored unclamped.
		if (!known)
			output = sum;
	}
}
