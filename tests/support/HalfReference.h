#pragma once

#include <velquari/Lib/PixelType.h>

#include <cmath>
#include <cstdint>

namespace Velquari::Testing
{
	/// The bits of the half float nearest to x, ties to the even bit pattern, found by bisection over
	/// the ordered finite halves (decoded by the host's `decodeHalf`); from 65520 on infinite, NaN as
	/// 0x7e00 with x's sign.
	inline std::uint16_t nearestHalf(double x)
	{
		const std::uint16_t sign = std::signbit(x) ? 0x8000u : 0u;
		const double a = std::abs(x);
		if (std::isnan(x))
			return std::uint16_t(sign | 0x7e00u);
		if (a >= 65520.0)
			return std::uint16_t(sign | 0x7c00u);
		// The largest finite half not above a.
		unsigned lo = 0;
		unsigned hi = 0x7bff;
		while (lo < hi)
		{
			const unsigned mid = (lo + hi + 1) / 2;
			if (decodeHalf(std::uint16_t(mid)) <= a)
				lo = mid;
			else
				hi = mid - 1;
		}
		if (lo == 0x7bff)
			return std::uint16_t(sign | lo);
		const double below = a - decodeHalf(std::uint16_t(lo));
		const double above = decodeHalf(std::uint16_t(lo + 1)) - a;
		const unsigned nearest = below < above ? lo : above < below ? lo + 1 : (lo % 2 == 0 ? lo : lo + 1);
		return std::uint16_t(sign | nearest);
	}
}
