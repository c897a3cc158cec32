#include "FrameGeometryCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace Velquari;
using Velquari::Testing::GeometryCase;

namespace
{
	class FrameGeometryBounds : public testing::TestWithParam<GeometryCase>
	{
	};

	/// Box of the documented frame sampled densely along its four edges and over its interior.
	FrameGeometry::Bounds sampledBounds(const GeometryCase& c)
	{
		FrameGeometry::Bounds box;
		box.min.setConstant(std::numeric_limits<double>::infinity());
		box.max.setConstant(-std::numeric_limits<double>::infinity());
		const auto add = [&](double u, double v) {
			const Eigen::Vector2d p = c.expected(u, v);
			box.min = box.min.cwiseMin(p);
			box.max = box.max.cwiseMax(p);
		};
		const int edge = 40000;
		for (int i = 0; i <= edge; ++i)
		{
			const double s = double(i) / edge;
			add(s, 0);
			add(s, 1);
			add(0, s);
			add(1, s);
		}
		const int inner = 60;
		for (int i = 0; i <= inner; ++i)
			for (int j = 0; j <= inner; ++j)
				add(double(i) / inner, double(j) / inner);
		return box;
	}
}

TEST_P(FrameGeometryBounds, MatchesDenseSamplingOfTheFrame)
{
	const GeometryCase& c = GetParam();
	const FrameGeometry::Bounds got = c.make()->bounds();
	const FrameGeometry::Bounds sampled = sampledBounds(c);
	for (int axis = 0; axis < 2; ++axis)
	{
		// Every sample lies inside the box, and the box reaches no further than the sampling
		// step allows (an arc between samples bulges by at most rho * step^2 / 8).
		EXPECT_LE(got.min[axis], sampled.min[axis] + 1e-9) << "axis " << axis;
		EXPECT_GE(got.max[axis], sampled.max[axis] - 1e-9) << "axis " << axis;
		EXPECT_NEAR(got.min[axis], sampled.min[axis], 1e-5) << "axis " << axis;
		EXPECT_NEAR(got.max[axis], sampled.max[axis], 1e-5) << "axis " << axis;
	}
}

INSTANTIATE_TEST_SUITE_P(Table, FrameGeometryBounds, testing::ValuesIn(Velquari::Testing::geometryCases()),
                         Velquari::Testing::caseName);

TEST(FrameGeometryBoundsConvention, ClosedFormsOfSimpleFrames)
{
	const FrameGeometry::Bounds linear = FrameGeometryLinear(40, 60).bounds();
	EXPECT_DOUBLE_EQ(linear.min.x(), -20);
	EXPECT_DOUBLE_EQ(linear.max.x(), 20);
	EXPECT_DOUBLE_EQ(linear.min.y(), 0);
	EXPECT_DOUBLE_EQ(linear.max.y(), 60);
	EXPECT_DOUBLE_EQ(linear.width(), 40);
	EXPECT_DOUBLE_EQ(linear.height(), 60);

	// Convex, R 60, half-angle 30 degrees, depth 100: the outer arc spans +-160 sin 30 = +-80 and
	// the inner arc's corners rise above the face to y = 60 cos 30 - 60.
	const FrameGeometry::Bounds convex = FrameGeometryConvex(60, 30, 100).bounds();
	EXPECT_NEAR(convex.min.x(), -80, 1e-12);
	EXPECT_NEAR(convex.max.x(), 80, 1e-12);
	EXPECT_NEAR(convex.min.y(), 60 * std::sqrt(3.0) / 2 - 60, 1e-12);
	EXPECT_NEAR(convex.max.y(), 100, 1e-12);

	// A flat-bottomed sector ends at y = depth across its whole width.
	const FrameGeometry::Bounds flat = FrameGeometrySector(45, 10, 110, 0).bounds();
	EXPECT_NEAR(flat.max.y(), 100, 1e-12);
	EXPECT_NEAR(flat.max.x(), 110, 1e-12);
	EXPECT_NEAR(flat.min.y(), 10 * std::sqrt(0.5) - 10, 1e-12);
}

TEST(FrameGeometryBoundsConvention, ZeroOpeningIsASingleBeam)
{
	const FrameGeometry::Bounds beam = FrameGeometryConvexSteered(40, 0, 50, 30).bounds();
	EXPECT_NEAR(beam.min.x(), 0, 1e-12);
	EXPECT_NEAR(beam.max.x(), 25, 1e-12);
	EXPECT_NEAR(beam.min.y(), 0, 1e-12);
	EXPECT_NEAR(beam.max.y(), 50 * std::sqrt(3.0) / 2, 1e-12);
}
