// The per-pixel pieces of the beamforming kernel, run on the CPU against closed forms and
// brute-force searches written here.
#include "processing/gpu/BeamformingBody.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

namespace Velquari::US::GPU::BeamformingBody
{
	namespace
	{
		const float inf = std::numeric_limits<float>::infinity();
		const float nan = std::numeric_limits<float>::quiet_NaN();

		// Float throughout, like the code under test. The exact equality checked on the reported
		// distance holds only if both round the same.
		float bruteDistance(const float3& a, const float3& b)
		{
			const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
			return std::sqrt(dx * dx + dy * dy + dz * dz);
		}

		TEST(BeamformingBodyTest, nearestElementMatchesABruteForceSearchOverDistances)
		{
			// A fixed seed makes every trial repeat exactly.
			std::mt19937 generator(7);
			std::uniform_real_distribution<float> coordinate(-20.0f, 20.0f);
			// Grid values × 0.5 span -20 … 20 mm in steps of 0.5, so equal distances happen often.
			std::uniform_int_distribution<int> grid(-40, 40);
			for (int trial = 0; trial < 2000; ++trial)
			{
				// Half of the trials on a coarse grid, where exact ties are common.
				const bool coarse = trial % 2 == 0;
				const auto value = [&] { return coarse ? grid(generator) * 0.5f : coordinate(generator); };
				std::vector<float3> elements(12);
				for (float3& e : elements)
					e = make_float3(value(), value(), trial % 3 == 0 ? 0.0f : value());
				const float3 p = make_float3(value(), value(), 0.0f);
				// Ranges start at 0 … 3 and end at 7 … 11, so elements outside the range must be
				// ignored.
				const int first = trial % 4, last = 11 - trial % 5;

				int expected = first;
				// The strict < keeps the earlier index on a tie, which is the tie rule under test.
				for (int n = first + 1; n <= last; ++n)
					if (bruteDistance(p, elements[n]) < bruteDistance(p, elements[expected]))
						expected = n;
				const NearestElement got = nearestElement(p, elements.data(), first, last);
				ASSERT_EQ(got.index, expected) << "trial " << trial;
				ASSERT_EQ(got.distanceMm, bruteDistance(p, elements[expected])) << "trial " << trial;
			}
		}

		TEST(BeamformingBodyTest, nearestElementKeepsTheLowerIndexOnEqualDistances)
		{
			// Exactly equidistant: elements 1 and 2 around x = 0.
			const float3 row[] = {make_float3(-1.5f, 0, 0), make_float3(-0.5f, 0, 0), make_float3(0.5f, 0, 0),
			                      make_float3(1.5f, 0, 0)};
			// From (0, 3), elements 1 and 2 are both √9.25 away, and the lower index 1 wins.
			EXPECT_EQ(nearestElement(make_float3(0, 3, 0), row, 0, 3).index, 1);
			// The first element of the range is a candidate like every other.
			EXPECT_EQ(nearestElement(make_float3(-1.6f, 3, 0), row, 0, 3).index, 0);
			EXPECT_EQ(nearestElement(make_float3(-1.6f, 3, 0), row, 1, 3).index, 1);
			// first >= last: the first element, whatever its distance.
			EXPECT_EQ(nearestElement(make_float3(9, 0, 0), row, 2, 2).index, 2);
			EXPECT_EQ(nearestElement(make_float3(9, 0, 0), row, 3, 1).index, 3);

			// Squares that differ but round to the same distance: the lower index keeps it, though
			// the higher one has the smaller square.
			const float3 tie[] = {make_float3(-2.0f, 0.0007f, 0), make_float3(2.0f, 0, 0)};
			const float3 origin = make_float3(0, 0, 0);
			ASSERT_EQ(bruteDistance(origin, tie[0]), bruteDistance(origin, tie[1]));
			ASSERT_GT(-2.0f * -2.0f + 0.0007f * 0.0007f, 2.0f * 2.0f);
			EXPECT_EQ(nearestElement(origin, tie, 0, 1).index, 0);
		}

		TEST(BeamformingBodyTest, receiveApertureIsTheRoundedWidthAroundTheNearestElementClippedToTheRange)
		{
			struct Case
			{
				float distance, fNumber, pitch;
				int nearest, first, last, start, end;
			};
			// The rounded width is halved with integer division, and the aperture covers nearest ±
			// half, clipped to [first, last]: width 8 gives 10 ± 4 = 6 … 14.
			const Case cases[] = {
			    {3.0f, 1.0f, 1.0f, 10, 0, 31, 9, 11},     // width 3
			    {2.5f, 1.0f, 1.0f, 10, 0, 31, 9, 11},     // 2.5 rounds away from zero to 3
			    {2.49f, 1.0f, 1.0f, 10, 0, 31, 9, 11},    // 2 -> half 1
			    {1.49f, 1.0f, 1.0f, 10, 0, 31, 10, 10},   // 1 -> half 0
			    {8.0f, 2.0f, 0.5f, 10, 0, 31, 6, 14},     // 8 / 2 / 0.5 = 8 -> half 4
			    {8.0f, 2.0f, 0.5f, 1, 0, 31, 0, 5},       // clipped at the first element
			    {8.0f, 2.0f, 0.5f, 30, 0, 31, 26, 31},    // and at the last
			    {100.0f, 1.0f, 1.0f, 5, 5, 5, 5, 5},      // a single-element aperture stays that element
			    {nan, 1.0f, 1.0f, 7, 3, 9, 7, 7},         // no distance: width 0
			    {1.0f, 0.0f, 1.0f, 7, 3, 9, 3, 9},        // F-number 0: infinite width, the whole range
			};
			for (const Case& c : cases)
			{
				// NearestElement is built as {index, distance}.
				const Aperture a = receiveAperture(NearestElement{c.nearest, c.distance}, c.fNumber, c.pitch, c.first, c.last);
				EXPECT_EQ(a.start, c.start) << "distance " << c.distance << " F " << c.fNumber << " pitch " << c.pitch;
				EXPECT_EQ(a.end, c.end) << "distance " << c.distance << " F " << c.fNumber << " pitch " << c.pitch;
			}
		}

		TEST(BeamformingBodyTest, transmitDistanceFollowsTheWaveOfEachEventType)
		{
			// Value-initialised, so fields not set below are zero.
			EventInfo e{};
			e.timeZeroPoint = make_float3(-2, 0, 0);
			const float3 p = make_float3(1, 6, 0);

			// Time zero point (-2, 0) to focus (0, 4) is √20, and focus to p (1, 6) is √5. For the
			// shallower point (1, 2), √5 is subtracted instead.
			e.eventType = 0;  // focus at (0, 4), wave from (0, 0): beyond the focus the paths add up
			e.waveFiducial = make_float3(0, 4, 0);
			e.waveStart = make_float3(0, 0, 0);
			EXPECT_FLOAT_EQ(transmitDistanceMm(e, p), std::sqrt(20.0f) + std::sqrt(5.0f));
			EXPECT_FLOAT_EQ(transmitDistanceMm(e, make_float3(1, 2, 0)), std::sqrt(20.0f) - std::sqrt(5.0f));

			e.eventType = 1;  // plane wave along (0.6, 0.8)
			e.waveFiducial = make_float3(0.6f, 0.8f, 0);
			// The plane wave measures p relative to the time zero point, (3, 6), along its
			// direction: 3 * 0.6 + 6 * 0.8 = 6.6.
			EXPECT_FLOAT_EQ(transmitDistanceMm(e, p), 3 * 0.6f + 6 * 0.8f);

			e.eventType = 2;  // virtual source at (0, -5)
			e.waveFiducial = make_float3(0, -5, 0);
			// Source (0, -5) to p (1, 6) is √122, and source to the time zero point (-2, 0) is
			// √29.
			EXPECT_FLOAT_EQ(transmitDistanceMm(e, p), std::sqrt(122.0f) - std::sqrt(29.0f));

			e.eventType = 3;
			// An unknown event type gives NaN rather than a distance.
			EXPECT_TRUE(std::isnan(transmitDistanceMm(e, p)));
		}

		TEST(BeamformingBodyTest, apodisationWindows)
		{
			const double pi = 3.14159265358979323846;
			for (int n : {1, 2, 5, 8, 33})
			{
				const HammingDas hamming(n);
				const TukeyDas tukey(n);
				EXPECT_NEAR(hamming.weight(0), 0.08, 1e-6) << n;
				EXPECT_EQ(tukey.weight(0), 0.0f) << n;
				EXPECT_EQ(UnweightedDas(n).weight(n - 1), 1.0f);
				const double tau = n / 4.0;
				for (int k = 0; k < n; ++k)
				{
					// This Hamming divides by n, not n - 1, so weight(0) is 0.08 but the last
					// weight is not.
					EXPECT_NEAR(hamming.weight(k), 0.54 - 0.46 * std::cos(2 * pi * k / n), 1e-6) << k << " of " << n;
					// Example for n = 8, tau = 2: weights 0, 0.5, then 1 for k = 2 … 6, then 0.5
					// for k = 7.
					const double t = k < tau ? 0.5 * (1 - std::cos(pi * k / tau))
					                         : (k <= n - tau ? 1.0 : 0.5 * (1 - std::cos(pi * (n - k) / tau)));
					EXPECT_NEAR(tukey.weight(k), t, 1e-6) << k << " of " << n;
				}
			}
		}

		TEST(BeamformingBodyTest, int16ResultsAreRoundedHalfAwayFromZeroAndSaturated)
		{
			struct Case
			{
				float value;
				short stored;
			};
			// Rounding is half away from zero, clamped to ±32767. NaN alone stores -32768, so even
			// -32768.0f stores -32767. 0.49999997f is the largest float below 0.5 and must give 0.
			const Case cases[] = {
			    {40000.0f, 32767},  {-40000.0f, -32767}, {nan, -32768},      {2.5f, 3},        {-2.5f, -3},
			    {0.5f, 1},          {-0.5f, -1},         {0.49999997f, 0},   {-0.0f, 0},       {32767.4f, 32767},
			    {32767.5f, 32767},  {-32767.5f, -32767}, {-32768.0f, -32767}, {inf, 32767},     {-inf, -32767},
			    {1e30f, 32767},     {12.4f, 12},         {-12.6f, -13},
			};
			for (const Case& c : cases)
			{
				EXPECT_EQ(SampleTraits<short>::store(c.value), c.stored) << c.value;
				// The pair is stored component by component; only x is compared, since y gets the
				// negated value.
				const short2 pair = SampleTraits<short2>::store(make_float2(c.value, -c.value));
				EXPECT_EQ(pair.x, c.stored) << c.value;
			}
		}

		TEST(BeamformingBodyTest, complexProductFollowsTheStandardRulesForSpecialValues)
		{
			// All 10,000 combinations must match std::complex<float>'s product. Any NaN matches
			// any NaN, and == treats 0 and -0 as equal, so the sign of a zero result is not
			// checked.
			const float values[] = {0.0f, -0.0f, 1.0f, -2.5f, 0.6f, 1e30f, -1e30f, inf, -inf, nan};
			for (float ar : values)
				for (float ai : values)
					for (float br : values)
						for (float bi : values)
						{
							const std::complex<float> expected = std::complex<float>(ar, ai) * std::complex<float>(br, bi);
							const float2 got = complexMultiply(make_float2(ar, ai), make_float2(br, bi));
							const auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
							ASSERT_TRUE(same(got.x, expected.real()) && same(got.y, expected.imag()))
							    << "(" << ar << ", " << ai << ") * (" << br << ", " << bi << ") = (" << got.x << ", "
							    << got.y << "), expected " << expected;
						}
		}
	}
}
