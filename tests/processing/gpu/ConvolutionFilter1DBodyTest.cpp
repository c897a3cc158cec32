// How a float sum becomes an element: special values for every integer type against a reference
// in double (round half away from zero, clamp to the type's range, NaN as 0).
#include "processing/gpu/ConvolutionFilter1DBody.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		// The reference rounds in double with std::round, which rounds halves away from zero, so
		// 2.5 gives 3 and -2.5 gives -3. It then clamps to T's range and maps NaN to 0.
		template <class T>
		T reference(float sum)
		{
			if (std::isnan(sum))
				return 0;
			const double r = std::round(double(sum));
			if (r > double(std::numeric_limits<T>::max()))
				return std::numeric_limits<T>::max();
			if (r < double(std::numeric_limits<T>::min()))
				return std::numeric_limits<T>::min();
			return T(r);
		}

		// For 32-bit types, lo and hi as floats round to powers of two. float(2147483647) is
		// 2147483648, so hi already exceeds the maximum, and adding 0.5 may leave it unchanged.
		template <class T>
		std::vector<float> specialValues()
		{
			const float lo = float(std::numeric_limits<T>::min());
			const float hi = float(std::numeric_limits<T>::max());
			return {0.0f,
			        -0.0f,
			        std::numeric_limits<float>::denorm_min(),
			        std::numeric_limits<float>::epsilon(),
			        0.49999997f,
			        -0.49999997f,
			        0.5f,
			        -0.5f,
			        1.5f,
			        -1.5f,
			        2.5f,
			        -2.5f,
			        1.0f,
			        -1.0f,
			        lo,
			        hi,
			        std::nextafter(hi, 0.0f),
			        lo - 0.5f,
			        lo - 1.0f,
			        hi + 0.5f,
			        hi + 1.0f,
			        std::numeric_limits<float>::max(),
			        std::numeric_limits<float>::lowest(),
			        std::numeric_limits<float>::infinity(),
			        -std::numeric_limits<float>::infinity(),
			        std::numeric_limits<float>::quiet_NaN()};
		}
	}

	template <class T>
	class ConvolutionFilter1DBodyTest : public ::testing::Test
	{
	};

	using IntegerTypes =
	    ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t>;
	TYPED_TEST_SUITE(ConvolutionFilter1DBodyTest, IntegerTypes);

	// Unary plus promotes int8 and uint8 results, so failures print numbers rather than
	// characters.
	TYPED_TEST(ConvolutionFilter1DBodyTest, SumsAreRoundedHalfAwayFromZeroAndSaturated)
	{
		using T = TypeParam;
		for (float sum : specialValues<T>())
			EXPECT_EQ(+ConvolutionFilter1DBody::storeSample<T>(sum), +reference<T>(sum)) << "sum " << sum;
	}

	// The int16 list serves only as a set of float sums. NaN is checked with isnan because NaN
	// never compares equal.
	TEST(ConvolutionFilter1DBodyFloatTest, FloatSumsAreStoredUnchanged)
	{
		for (float sum : specialValues<std::int16_t>())
		{
			const float stored = ConvolutionFilter1DBody::storeSample<float>(sum);
			if (std::isnan(sum))
				EXPECT_TRUE(std::isnan(stored));
			else
				EXPECT_EQ(stored, sum);
		}
	}
}
