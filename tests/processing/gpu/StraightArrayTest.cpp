// The binary search for the nearest element on a straight array against the per-pixel search over
// every element, lane by lane: random points over arrays of even and uneven pitch, the ties the
// per-pixel search settles by index (midpoints, points far away whose rounded distances to
// neighbouring elements agree), points beside either end, on the surface, at element centres,
// with squares that overflow, arrays whose span overflows, and sub-ranges of the elements.
#include "processing/gpu/BeamformingBody.h"
#include "processing/gpu/StraightArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#if VELQUARI_CUDA_CPU
namespace Velquari::US::GPU
{
	namespace
	{
		using CpuLanes::FloatV;
		using CpuLanes::IntV;
		using CpuLanes::kLanes;

		std::vector<float3> evenArray(int count, float pitch, float y = 0.0f, float z = 0.0f)
		{
			std::vector<float3> positions;
			for (int n = 0; n < count; ++n)
				positions.push_back(make_float3((float(n) - 0.5f * float(count - 1)) * pitch, y, z));
			return positions;
		}

		/// Compares the lanes' results with the per-pixel search; returns false after the first difference.
		bool sameAsPerPixel(const std::vector<float3>& positions, const FloatV& x, const FloatV& y, int first, int last)
		{
			const StraightArray line(positions.data(), int(positions.size()));
			IntV index;
			FloatV distance;
			line.nearest(x, y, first, last, index, distance);
			for (int l = 0; l < kLanes; ++l)
			{
				const auto want =
				    BeamformingBody::nearestElement(make_float3(x[l], y[l], 0.0f), positions.data(), first, last);
				if (want.index != index[l] || std::memcmp(&want.distanceMm, &distance[l], sizeof(float)) != 0)
				{
					ADD_FAILURE() << "at (" << x[l] << ", " << y[l] << ") in " << first << " .. " << last
					              << ": element " << index[l] << " at " << distance[l] << " mm, the per-pixel search "
					              << want.index << " at " << want.distanceMm << " mm";
					return false;
				}
			}
			return true;
		}

		TEST(StraightArrayTest, findsWhatThePerPixelSearchFindsForRandomPointsAndRanges)
		{
			std::mt19937 random(7);
			std::vector<float3> uneven;
			float x = -20.0f;
			for (int n = 0; n < 97; ++n)
			{
				uneven.push_back(make_float3(x, 1.5f, -0.25f));
				x += std::uniform_real_distribution<float>(0.01f, 0.6f)(random);
			}
			const std::vector<float3> arrays[] = {evenArray(128, 0.3f), evenArray(64, 0.11f, 0.0f, 2.0f), uneven,
			                                      evenArray(1, 0.3f), evenArray(2, 0.3f)};
			for (const auto& positions : arrays)
			{
				const int count = int(positions.size());
				std::uniform_int_distribution<int> element(0, count - 1);
				std::uniform_real_distribution<float> across(positions.front().x - 10, positions.back().x + 10);
				std::uniform_real_distribution<float> depth(-5.0f, 60.0f);
				for (int trial = 0; trial < 4000; ++trial)
				{
					int first = element(random), last = element(random);
					if (trial % 3 == 0)
						first = 0, last = count - 1;
					if (last < first)
						std::swap(first, last);
					FloatV xs, ys;
					for (int l = 0; l < kLanes; ++l)
					{
						xs[l] = across(random);
						ys[l] = depth(random);
					}
					if (!sameAsPerPixel(positions, xs, ys, first, last))
						return;
				}
			}
		}

		TEST(StraightArrayTest, settlesTiesAndExtremesAsThePerPixelSearch)
		{
			const std::vector<float3> positions = evenArray(128, 0.3f);
			std::vector<std::pair<float, float>> points;
			for (int n = 0; n + 1 < 128; n += 9)
			{
				const float mid = 0.5f * (positions[std::size_t(n)].x + positions[std::size_t(n) + 1].x);
				for (float depth : {0.0f, 1e-20f, 0.3f, 10.0f, 1e4f, 1e7f, 1e18f, 1e20f, -3.0f})
				{
					points.push_back({mid, depth});
					points.push_back({positions[std::size_t(n)].x, depth});
					points.push_back({std::nextafter(mid, 100.0f), depth});
				}
			}
			for (float beside : {-1e30f, -100.0f, -19.05f, 19.05f, 25.0f, 3e38f})
				for (float depth : {0.0f, 5.0f, 1e20f})
					points.push_back({beside, depth});
			// Far from a fine array many neighbours round to the same distance: the first of them is kept.
			const std::vector<float3> fine = evenArray(256, 1e-4f);
			// Arrays whose span overflows: their pitch says nothing of where a point lies.
			const std::vector<float3> vast = {make_float3(-3e38f, 0, 0), make_float3(0, 0, 0), make_float3(3e38f, 0, 0)};
			const std::vector<float3> lone = {make_float3(-3e38f, 1, 0)};
			for (std::size_t i = 0; i < points.size(); i += kLanes)
			{
				FloatV xs, ys;
				for (int l = 0; l < kLanes; ++l)
				{
					const auto& p = points[(i + std::size_t(l)) % points.size()];
					xs[l] = p.first;
					ys[l] = p.second;
				}
				ASSERT_TRUE(sameAsPerPixel(positions, xs, ys, 0, 127));
				ASSERT_TRUE(sameAsPerPixel(positions, xs, ys, 40, 90));
				ASSERT_TRUE(sameAsPerPixel(fine, xs * 1e-3f, ys, 0, 255));
				FloatV farXs = xs;
				for (int l = 0; l < kLanes; ++l)
					farXs[l] = std::clamp(xs[l] * 1e36f, -3.4e38f, 3.4e38f);
				ASSERT_TRUE(sameAsPerPixel(vast, xs, ys, 0, 2));
				ASSERT_TRUE(sameAsPerPixel(vast, farXs, ys, 1, 2));
				ASSERT_TRUE(sameAsPerPixel(lone, farXs, ys, 0, 0));
			}
		}

		TEST(StraightArrayTest, isStraightOnlyForFiniteElementsOnALineAlongXInIncreasingOrder)
		{
			const float nan = std::numeric_limits<float>::quiet_NaN();
			struct Case
			{
				const char* name;
				std::vector<float3> positions;
				bool straight;
			};
			const Case cases[] = {
			    {"linear", evenArray(8, 0.3f), true},
			    {"one element", evenArray(1, 0.3f), true},
			    {"none", {}, false},
			    {"decreasing x", {make_float3(1, 0, 0), make_float3(0, 0, 0)}, false},
			    {"repeated x", {make_float3(0, 0, 0), make_float3(0, 0, 0)}, false},
			    {"curved", {make_float3(-1, 0.1f, 0), make_float3(0, 0, 0), make_float3(1, 0.1f, 0)}, false},
			    {"tilted in z", {make_float3(0, 0, 0), make_float3(1, 0, 0.5f)}, false},
			    {"NaN", {make_float3(0, 0, 0), make_float3(nan, 0, 0)}, false},
			    {"infinite", {make_float3(0, 0, 0), make_float3(std::numeric_limits<float>::infinity(), 0, 0)}, false},
			};
			for (const Case& c : cases)
				EXPECT_EQ(StraightArray(c.positions.data(), int(c.positions.size())).straight(), c.straight) << c.name;
		}
	}
}
#endif
