#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace Velquari::GL
{
	/// A float result as the texel converter stores it in an image of element type T: floats as
	/// they are; integers rounded halves away from zero (exactly for every float: std::round does
	/// not add 0.5 first), clamped to T, NaN as 0. CPU forms of GL programs store through this so
	/// that their integer images equal the programs' byte for byte.
	template <class T>
	T storeAsTexel(float value)
	{
		if constexpr (std::is_floating_point_v<T>)
			return T(value);
		else
		{
			if (std::isnan(value))
				return T(0);
			// In double, whose range holds every 32-bit integer exactly.
			const double rounded = std::round(double(value));
			return T(std::clamp(rounded, double(std::numeric_limits<T>::lowest()), double(std::numeric_limits<T>::max())));
		}
	}
}
