#include <velquari/Lib/PixelType.h>

#include <cmath>
#include <cstring>

namespace Velquari
{
	int pixelTypeSize(int pixelType)
	{
		int size = 0;
		if (visitPixelType(pixelType, [&](auto tag) { size = int(sizeof(typename decltype(tag)::type)); }))
			return size;
		// Half floats have no typed path but are stored as raw 16-bit words.
		return pixelType == PixelType::HalfFloat ? 2 : 0;
	}

	bool isKnownPixelType(int pixelType) { return pixelTypeSize(pixelType) > 0; }

	double decodeHalf(std::uint16_t bits)
	{
		// Sign, 5-bit exponent (bias 15), 10-bit fraction.
		const double sign = (bits & 0x8000u) ? -1.0 : 1.0;
		const int exponent = (bits >> 10) & 0x1f;
		const int fraction = bits & 0x3ff;
		if (exponent == 0x1f)
			return fraction ? std::nan("") : sign * HUGE_VAL;
		if (exponent == 0)
			return sign * std::ldexp(fraction, -24);  // subnormal
		return sign * std::ldexp(fraction + 1024, exponent - 25);
	}

	std::uint16_t encodeHalf(float value)
	{
		std::uint32_t f;
		std::memcpy(&f, &value, sizeof f);
		const std::uint32_t sign = (f >> 16) & 0x8000u;
		const std::uint32_t magnitude = f & 0x7fffffffu;
		if (magnitude > 0x7f800000u)
			return std::uint16_t(sign | 0x7e00u);
		// 65520 = 65504 + half of its ulp: from there on the nearest half is infinite.
		if (magnitude >= 0x477ff000u)
			return std::uint16_t(sign | 0x7c00u);
		if (magnitude < 0x38800000u)
		{
			// Subnormal halves (and zero): units of 2^-24. Adding 0.5 makes the float addition round
			// the quotient to an integer, ties to even, and leaves it in the low mantissa bits.
			float scaled;
			const std::uint32_t m = magnitude;
			std::memcpy(&scaled, &m, sizeof scaled);
			const float units = scaled * 16777216.0f + 8388608.0f;
			std::uint32_t bits;
			std::memcpy(&bits, &units, sizeof bits);
			return std::uint16_t(sign | (bits - 0x4b000000u));
		}
		// Normal halves: rebias the exponent, drop 13 mantissa bits rounding to nearest, ties to even
		// (a carry into the exponent gives the next binade or infinity, as it should).
		const std::uint32_t odd = (magnitude >> 13) & 1u;
		const std::uint32_t rounded = (magnitude - 0x38000000u + 0x0fffu + odd) >> 13;
		return std::uint16_t(sign | rounded);
	}
}
