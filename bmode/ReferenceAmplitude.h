#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace Velquari::US
{
	/// The "referenceAmplitude" that puts 0 dB at `magnitude` (positive and finite) and clips
	/// nothing up to it. Log compression divides by the reference in single precision: the value
	/// is the smallest float at or above `magnitude`, as the shortest decimal that reads back to
	/// that float, so that the text a configuration holds reads back at or above `magnitude`.
	/// Header-only: the host tool writes configurations with it without linking the plug-in.
	inline double referenceAtOrAbove(double magnitude)
	{
		float atOrAbove = float(magnitude);
		if (double(atOrAbove) < magnitude)
			atOrAbove = std::nextafter(atOrAbove, std::numeric_limits<float>::infinity());
		const double exact = double(atOrAbove);
		// Nine significant digits tell every float apart; the exact double (17) is the last resort.
		for (int digits = 1; digits <= 17; ++digits)
		{
			const std::string text = fmt::format("{:.{}g}", exact, digits);
			double parsed = 0;
			const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
			if (error == std::errc() && end == text.data() + text.size() && float(parsed) == atOrAbove)
				return parsed;
		}
		return exact;
	}
}
