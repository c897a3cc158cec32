#pragma once

// The frame noise on the CPU: image math's Gaussian generator (the same element hash, uniforms and
// Box-Muller pairs) with its logarithm, sine and cosine written as branch-free polynomials, so
// that a frame is filled by vector loops on every core. Their results differ from the C library's
// and from a renderer's in the last bits only (a sample lies within 4 r 2^-24 of the exact value
// of its uniforms, r its pair's radius), so integer frames differ from the noise program's only
// where a value lies at a half.
#include <velquari/Lib/MemImage.h>

#include <cstdint>

namespace Velquari::US::Simulation
{
	/// Overwrites every sample of `frame` (any pixel type with arithmetic; half floats are left
	/// unchanged) with zero-mean Gaussian noise of standard deviation `amplitude` from `seed`, stored
	/// as image math stores values: integers rounded half away from zero, their low bits kept.
	void fillWithNoiseCpu(MemImage& frame, float amplitude, std::int32_t seed);

	namespace detail
	{
		/// The natural logarithm of a positive, normal, finite x.
		float noiseLog(float x);
		/// sin(phi) where `sine`, else cos(phi), for 0 <= phi <= 2 pi.
		float noiseSinOrCos(float phi, bool sine);
		/// The Gaussian sample of element index i: image math's pair (i & ~1, i | 1) of uniforms,
		/// r cos(phi) for even i and r sin(phi) for odd i.
		float noiseGaussian(std::uint32_t i, std::uint32_t seedHash);
	}
}
