#pragma once

// The image-math steps of a simulated frame: the noise that every frame starts from, and the sum of
// the frame and scaled SIMUS echoes.
#include <velquari/Lib/SharedImage.h>

#include <cstdint>

namespace Velquari::US::Simulation
{
	/// The environment variable that forces where `fillWithNoise` generates the noise: "gl" (where
	/// the thread has a context) or "cpu"; unset, empty or "auto" chooses.
	inline constexpr const char* kNoisePathVariable = "QUORVANE_SIMULATION_NOISE";

	/// Whether `fillWithNoise` runs image math's GL program on the calling thread: the forced path,
	/// else where the thread's context renders on a GPU. A software renderer takes several times
	/// the CPU of the vector loops of `fillWithNoiseCpu`. Logs a warning, once, for a value of the
	/// variable it does not know, and chooses.
	bool noiseOnGl();

	/// Overwrites `frame` with zero-mean Gaussian noise of standard deviation `amplitude`, seeded
	/// with `seed`: image math's program where `noiseOnGl` says so and the thread has a context (the
	/// texture copy is then the newest), else `fillWithNoiseCpu` on the host copy.
	void fillWithNoise(SharedImage& frame, float amplitude, std::int32_t seed);

	/// frame := frame + amplitude x echoes, element by element; integer frames saturate at the
	/// range of their sample type instead of wrapping around. `echoes` must have the frame's
	/// extents and channel count (std::invalid_argument otherwise).
	void addScaledEchoes(SharedImage& frame, SharedImage& echoes, float amplitude);
}
