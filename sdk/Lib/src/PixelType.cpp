#include <velquari/Lib/PixelType.h>

#include <cmath>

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
}
