#pragma once

#include <velquari/Lib/PixelType.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace Velquari::ImageMath::detail
{
	/// Element `i` of samples of `pixelType` at `data`, widened exactly to double (signed types
	/// sign-extended, unsigned zero-extended, half floats decoded); 0 for unknown types.
	inline double readElement(int pixelType, const void* data, std::size_t i)
	{
		return sampleAsDouble(pixelType, data, i);
	}

	/// The stored element of type E for a value: integers rounded half away from zero and converted to
	/// a 32-bit signed integer (64-bit for unsigned 32-bit elements) whose low bits are kept, with NaN
	/// and values outside that integer's range converting to its lowest value; floats rounded to nearest.
	template <class E>
	E storeElement(double value)
	{
		if constexpr (std::is_floating_point_v<E>)
			return E(value);
		else
		{
			using Wide = std::conditional_t<std::is_same_v<E, std::uint32_t>, std::int64_t, std::int32_t>;
			constexpr double lowest = double(std::numeric_limits<Wide>::min());
			// 2^31 (2^63 for the wide type) itself lies beyond the range.
			constexpr double beyond = -lowest;
			const double rounded = std::round(value);
			const Wide wide = (rounded >= lowest && rounded < beyond) ? Wide(rounded) : std::numeric_limits<Wide>::min();
			// Unsigned conversion keeps the low bits without overflow.
			return E(static_cast<std::make_unsigned_t<Wide>>(wide));
		}
	}
}
