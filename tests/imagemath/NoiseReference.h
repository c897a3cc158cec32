#pragma once

#include <cmath>
#include <cstdint>

/// The noise generator written out again from its published definition, in 64-bit arithmetic reduced
/// modulo 2^32 at each step, and the Box-Muller transform in double: the reference of the noise tests.
namespace Velquari::ImageMath::Testing::NoiseReference
{
	constexpr std::uint64_t kModulus = std::uint64_t(1) << 32;

	/// The RXS-M-XS output step of 32-bit PCG applied to state s.
	inline std::uint64_t output(std::uint64_t s)
	{
		const std::uint64_t shift = (s >> 28) + 4;
		const std::uint64_t w = (((s >> shift) ^ s) * 277803737ull) % kModulus;
		return (w >> 22) ^ w;
	}
	/// pcg(x): one LCG step (multiplier 747796405, increment 2891336453), then the output step.
	inline std::uint64_t pcg(std::uint64_t x) { return output((x * 747796405ull + 2891336453ull) % kModulus); }
	inline std::uint64_t seedHash(std::int32_t seed) { return pcg(std::uint64_t(std::uint32_t(seed))); }
	/// The hash of element i: the seed hash joins the LCG step.
	inline std::uint64_t elementHash(std::uint64_t i, std::uint64_t seedHashValue)
	{
		return output((seedHashValue + (i % kModulus) * 747796405ull + 2891336453ull) % kModulus);
	}
	/// h / 2^32 with h first rounded to the nearest float.
	inline double unit(std::uint64_t h) { return double(static_cast<float>(h)) / 4294967296.0; }
	/// The cosine (even i) or sine (odd i) of the Box-Muller pair of elements (i & ~1, i | 1).
	inline double gaussian(std::uint64_t i, std::uint64_t seedHashValue)
	{
		const std::uint64_t even = i - i % 2;
		const double u1 = unit(elementHash(even, seedHashValue));
		const double u2 = unit(elementHash(even + 1, seedHashValue));
		const double r = std::sqrt(-2.0 * std::log(u1 + 1e-12));
		const double phi = 2.0 * M_PI * u2;
		return i % 2 ? r * std::sin(phi) : r * std::cos(phi);
	}
	/// The element index of (x, y, z, c) in an image of width w, height h and n channels.
	inline std::uint64_t index(int x, int y, int z, int c, int w, int h, int n)
	{
		const std::uint64_t pairs = std::uint64_t(n + n % 2);
		return (std::uint64_t(x) * pairs + std::uint64_t(y) * pairs * std::uint64_t(w) +
		        std::uint64_t(z) * pairs * std::uint64_t(w) * std::uint64_t(h) + std::uint64_t(c)) %
		       kModulus;
	}
}
