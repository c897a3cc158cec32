/*
 * Tests the float to 16-bit IEEE half conversion (encodeHalf) and its inverse (decodeHalf). Every
 * non-NaN half must come back unchanged. Rounding goes to nearest with ties to even, through
 * subnormals, and overflows to infinity. Random values across the whole half range must agree with
 * Testing::nearestHalf.
 */
#include <velquari/Lib/PixelType.h>

#include "support/HalfReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace Velquari
{
	namespace
	{
		TEST(HalfFloatEncoding, EveryFiniteHalfEncodesToItself)
		{
			for (unsigned bits = 0; bits < 0x10000u; ++bits)
			{
				// An all-ones exponent with a non-zero mantissa is a NaN, whose bits need not
				// survive the round trip, so those are skipped.
				if ((bits & 0x7c00u) == 0x7c00u && (bits & 0x3ffu))
					continue;  // NaN
				const float value = float(decodeHalf(std::uint16_t(bits)));
				ASSERT_EQ(encodeHalf(value), bits) << std::hex << bits;
			}
		}

		TEST(HalfFloatEncoding, RoundsToNearestTiesToEven)
		{
			struct Case
			{
				float value;
				std::uint16_t expected;
			};
			const float inf = std::numeric_limits<float>::infinity();
			// Near 1.0 a half step is 2^-10, so 1 + 2^-11 lies exactly halfway. 65504 (0x7bff) is
			// the largest finite half, and 65520 lies halfway between it and 65536, so it rounds
			// to the even neighbour, infinity. The value just below 65520 stays at 0x7bff.
			const Case cases[] = {
			    {1.0f + 0x1p-11f, 0x3c00},            // tie between 0x3c00 and 0x3c01: even
			    {1.0f + 3 * 0x1p-11f, 0x3c02},        // tie between 0x3c01 and 0x3c02: even
			    {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01}, // just above the tie
			    {0x1p-25f, 0x0000},                   // half the smallest subnormal: to zero
			    {3 * 0x1p-25f, 0x0002},               // between subnormals 1 and 2: even
			    {0x1p-14f - 0x1p-25f, 0x0400},        // between the largest subnormal and the smallest normal
			    {-0.0f, 0x8000},
			    {-2.5f, 0xc100},
			    {65519.996f, 0x7bff},
			    {65520.0f, 0x7c00},
			    {-1e10f, 0xfc00},
			    {inf, 0x7c00},
			    {-inf, 0xfc00},
			    {1e-30f, 0x0000},
			};
			for (const Case& c : cases)
				EXPECT_EQ(encodeHalf(c.value), c.expected) << c.value;
			// NaN must encode to some NaN; its exact bits are not checked.
			const std::uint16_t nan = encodeHalf(std::numeric_limits<float>::quiet_NaN());
			EXPECT_TRUE(std::isnan(decodeHalf(nan)));
		}

		TEST(HalfFloatEncoding, AgreesWithANearestSearchOverAllHalves)
		{
			std::mt19937 rng(11);
			std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
			// Exponents from -28 to 17 reach below the smallest subnormal (2^-24) and above the
			// largest finite half, covering underflow, subnormals, normals and overflow. The fixed
			// seed makes every run draw the same values.
			std::uniform_int_distribution<int> exponent(-28, 17);
			for (int k = 0; k < 100000; ++k)
			{
				// Odd k negates the value, so both signs are tested.
				const float value = std::ldexp(mantissa(rng), exponent(rng)) * (k % 2 ? -1.0f : 1.0f);
				ASSERT_EQ(encodeHalf(value), Testing::nearestHalf(value)) << value;
			}
		}
	}
}
