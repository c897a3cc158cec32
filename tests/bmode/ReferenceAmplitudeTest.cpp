#include "bmode/ReferenceAmplitude.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace
{
	/// The smallest float at or above `m`, stepping down from a float above it.
	float smallestFloatAtOrAbove(double m)
	{
		float f = std::nextafter(float(m), std::numeric_limits<float>::infinity());
		while (double(std::nextafter(f, 0.0f)) >= m)
			f = std::nextafter(f, 0.0f);
		return f;
	}
}

// The value written reads back, through the shortest text of its double, as the smallest float at
// or above the magnitude: log compression compares in single precision and clips nothing below it.
TEST(ReferenceAmplitude, ReadsBackAsTheSmallestFloatAtOrAboveTheMagnitude)
{
	const struct
	{
		double magnitude;
		const char* text;  ///< the shortest text, where it is known
	} cases[] = {{3000, "3000"},
	             {0.1, "0.1"},
	             {1, "1"},
	             {std::sqrt(2.0), "1.4142137"},
	             {std::hypot(1200.0, 700.0), "1389.2445"},
	             {1.0 / 3, "0.33333334"},
	             {32767.5, "32767.5"},
	             {46339.99, "46339.992"},
	             {1e-30, nullptr},
	             {double(std::numeric_limits<float>::denorm_min()), nullptr},
	             {double(std::numeric_limits<float>::max()), nullptr},
	             {std::nextafter(1.0, 2.0), nullptr}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(fmt::format("{}", c.magnitude));
		const double reference = Velquari::US::referenceAtOrAbove(c.magnitude);
		const std::string text = fmt::format("{}", reference);
		double parsed = 0;
		ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), parsed).ec, std::errc());
		EXPECT_EQ(parsed, reference) << text;
		EXPECT_EQ(float(parsed), smallestFloatAtOrAbove(c.magnitude)) << text;
		EXPECT_GE(double(float(parsed)), c.magnitude) << text;
		if (c.text)
		{
			EXPECT_EQ(text, c.text);
		}
	}
}
