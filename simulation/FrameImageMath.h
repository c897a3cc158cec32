#pragma once

// The image-math steps of a simulated frame: the noise that every frame starts from, and the sum of
// the frame and scaled SIMUS echoes.
#include <velquari/Lib/SharedImage.h>

#include <cstdint>

namespace Velquari::US::Simulation
{
	/// Overwrites `frame` with zero-mean Gaussian noise of standard deviation `amplitude`, seeded
	/// with `seed`.
	void fillWithNoise(SharedImage& frame, float amplitude, std::int32_t seed);

	/// frame := frame + amplitude x echoes, element by element; integer frames saturate at the
	/// range of their sample type instead of wrapping around. `echoes` must have the frame's
	/// extents and channel count (std::invalid_argument otherwise).
	void addScaledEchoes(SharedImage& frame, SharedImage& echoes, float amplitude);
}
