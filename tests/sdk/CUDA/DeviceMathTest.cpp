/*
 * Under the CPU build only, checks the device math layer against the results the kernels rely on.
 * It covers float-to-integer conversions in four rounding modes with saturation and NaN handling,
 * clamping to the unit interval, correctly rounded single-precision functions, and the sizes and
 * alignments of the vector types.
 */
#include <velquari/CUDA/Config.h>

#if VELQUARI_CUDA_CPU
#include <velquari/CUDA/Device.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace Velquari::CUDA
{
	namespace
	{
		constexpr float kInf = std::numeric_limits<float>::infinity();
		constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

		TEST(DeviceMathTest, floatToIntConversionsRoundAndSaturateLikeCuda)
		{
			// Each row gives an input and its expected result under rz, rn, rd and ru; for example
			// 2.5f gives 2, 2 (tie to even), 2 and 3, while -2.5f gives -2, -2, -3 and -2.
			struct Case
			{
				float x;
				// 2147483520 is the largest float below 2^31 and -2147483648 is exactly INT_MIN,
				// so both convert without saturating; 0.49999997f lies just below one half, so
				// only ru lifts it to 1.
				int rz, rn, rd, ru;
			};
			// Rounding toward zero, to nearest even, down and up; NaN gives 0, out of range saturates.
			const Case cases[] = {
			    {0.0f, 0, 0, 0, 0},
			    {-0.0f, 0, 0, 0, 0},
			    {2.5f, 2, 2, 2, 3},
			    {3.5f, 3, 4, 3, 4},
			    {-2.5f, -2, -2, -3, -2},
			    {-2.7f, -2, -3, -3, -2},
			    {0.49999997f, 0, 0, 0, 1},
			    {1e10f, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
			    {-1e10f, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
			    {2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520},
			    {-2147483648.0f, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
			    {kInf, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
			    {-kInf, INT_MIN, INT_MIN, INT_MIN, INT_MIN},
			    {kNaN, 0, 0, 0, 0},
			};
			// Streaming the input into each expectation names the failing row, since one loop
			// covers them all.
			for (const Case& c : cases)
			{
				EXPECT_EQ(__float2int_rz(c.x), c.rz) << c.x;
				EXPECT_EQ(__float2int_rn(c.x), c.rn) << c.x;
				EXPECT_EQ(__float2int_rd(c.x), c.rd) << c.x;
				EXPECT_EQ(__float2int_ru(c.x), c.ru) << c.x;
			}
		}

		TEST(DeviceMathTest, floatToUnsignedConversionsClampNegativesToZero)
		{
			// Negative inputs and NaN give 0 rather than wrapping, and values beyond the range,
			// infinity included, give UINT_MAX.
			EXPECT_EQ(__float2uint_rn(-1.0f), 0u);
			EXPECT_EQ(__float2uint_rz(-0.5f), 0u);
			EXPECT_EQ(__float2uint_rn(kNaN), 0u);
			EXPECT_EQ(__float2uint_rn(2.5f), 2u);
			EXPECT_EQ(__float2uint_rz(3.9f), 3u);
			EXPECT_EQ(__float2uint_rn(1e10f), UINT_MAX);
			EXPECT_EQ(__float2uint_rn(kInf), UINT_MAX);
		}

		TEST(DeviceMathTest, saturateClampsToTheUnitInterval)
		{
			EXPECT_EQ(__saturatef(-0.5f), 0.0f);
			EXPECT_EQ(__saturatef(0.25f), 0.25f);
			EXPECT_EQ(__saturatef(1.5f), 1.0f);
			// NaN clamps to 0, not to 1.
			EXPECT_EQ(__saturatef(kNaN), 0.0f);
			EXPECT_EQ(__saturatef(kInf), 1.0f);
		}

		TEST(DeviceMathTest, theStandardFunctionsAreSinglePrecisionIeee)
		{
			// Correctly rounded division and square root, as the kernels require.
			EXPECT_EQ(sqrtf(2.0f), float(std::sqrt(2.0)));
			// The quotient is compared with the double result rounded once to float, so a less
			// exact division fails here.
			EXPECT_EQ(__fdividef(1.0f, 3.0f), float(1.0 / 3.0));
			EXPECT_EQ(rsqrtf(4.0f), 0.5f);
			float s = 0.0f, c = 0.0f;
			sincosf(0.5f, &s, &c);
			EXPECT_EQ(s, sinf(0.5f));
			EXPECT_EQ(c, cosf(0.5f));
			EXPECT_TRUE(isnan(kNaN));
			EXPECT_EQ(fminf(kNaN, 1.0f), 1.0f) << "fminf ignores a NaN operand";
			EXPECT_EQ(min(3, -4), -4);
			EXPECT_EQ(max(2.5f, -1.0f), 2.5f);
			EXPECT_EQ(roundf(-2.5f), -3.0f) << "roundf rounds half away from zero";
			EXPECT_EQ(rintf(-2.5f), -2.0f) << "rintf rounds half to even";
			EXPECT_EQ(truncf(-2.7f), -2.0f);
			EXPECT_EQ(floorf(-2.5f), -3.0f);
			EXPECT_EQ(fabsf(-0.0f), 0.0f);
		}

		TEST(DeviceMathTest, vectorTypesHaveCudasSizesAndAlignments)
		{
			EXPECT_EQ(sizeof(char2), 2u);
			EXPECT_EQ(alignof(char2), 2u);
			EXPECT_EQ(sizeof(short2), 4u);
			EXPECT_EQ(alignof(short2), 4u);
			EXPECT_EQ(sizeof(float2), 8u);
			EXPECT_EQ(alignof(float2), 8u);
			EXPECT_EQ(sizeof(int2), 8u);
			EXPECT_EQ(alignof(int2), 8u);
			EXPECT_EQ(sizeof(float3), 12u);
			// float3 keeps the alignment of a single float, unlike float2 and float4, which are
			// aligned to their whole size.
			EXPECT_EQ(alignof(float3), 4u);
			EXPECT_EQ(sizeof(int3), 12u);
			EXPECT_EQ(sizeof(float4), 16u);
			EXPECT_EQ(alignof(float4), 16u);
			const short2 s = make_short2(-3, 7);
			const int3 i = make_int3(1, 2, 3);
			EXPECT_EQ(s.x, -3);
			EXPECT_EQ(s.y, 7);
			EXPECT_EQ(i.z, 3);
			// A dim3 built from one value leaves y and z at 1.
			const dim3 d(4);
			EXPECT_TRUE(d.x == 4 && d.y == 1 && d.z == 1);
		}
	}
}
#endif
