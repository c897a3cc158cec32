/*
 * Tests FrameGeometry::transformPoint in its four modes for every geometry case. The results are
 * checked against the case's expected() formula and against the shared detail::glsl functions,
 * which take the type code and the four packed parameters. Each inverse mode is checked by mapping
 * a point forward and back. The fixed tests cover degenerate prescan descriptors, an unknown mode,
 * zero-extent geometries that have no inverse, and the type dispatch of the shared function.
 */
#include "FrameGeometryCases.h"

#include <velquari/US/detail/FrameGeometryTransform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace Velquari;
using Velquari::Testing::GeometryCase;

namespace
{
	class FrameGeometryTransform : public testing::TestWithParam<GeometryCase>
	{
	};

	// Converts the shared function's results so that EXPECT_EQ can compare them with Eigen
	// vectors.
	Eigen::Vector2d toEigen(detail::glsl::vec2 v) { return {v.x, v.y}; }
}

TEST_P(FrameGeometryTransform, ForwardMatchesTheDocumentedFormula)
{
	const GeometryCase& c = GetParam();
	const auto g = c.make();
	// The grid runs from -0.2 to 1.2, so points outside the frame are extrapolated too. The 1e-12
	// slack keeps 1.2 in the loop despite the rounding error accumulated by repeated += 0.05.
	for (double u = -0.2; u <= 1.2 + 1e-12; u += 0.05)
		for (double v = -0.2; v <= 1.2 + 1e-12; v += 0.05)
		{
			const Eigen::Vector2d got = g->transformPoint({u, v}, FrameGeometry::NormalizedToMm);
			const Eigen::Vector2d want = c.expected(u, v);
			EXPECT_NEAR(got.x(), want.x(), 1e-9) << "u " << u << " v " << v;
			EXPECT_NEAR(got.y(), want.y(), 1e-9) << "u " << u << " v " << v;
		}
}

TEST_P(FrameGeometryTransform, InverseUndoesForward)
{
	const GeometryCase& c = GetParam();
	const auto g = c.make();
	for (double u = -0.1; u <= 1.1 + 1e-12; u += 0.025)
		for (double v = 0; v <= 1.2 + 1e-12; v += 0.025)
		{
			// Beams past the back of the fan wrap around; they are not part of any frame.
			if (std::abs(c.theta(u)) + std::abs(c.steering()) >= Testing::toRadians(175))
				continue;
			// Behind the apex the point belongs to another beam.
			const double front = c.frontDistance(u, v);
			// A negative front distance means the point lies behind the apex, where the inverse
			// gives another beam.
			if (front < 0)
				continue;
			const Eigen::Vector2d p = g->transformPoint({u, v}, FrameGeometry::NormalizedToMm);
			const Eigen::Vector2d uv = g->transformPoint(p, FrameGeometry::MmToNormalized);
			// v must always come back. u is compared below only away from the apex.
			EXPECT_NEAR(uv.y(), v, 1e-9) << "u " << u << " v " << v;
			// At the apex itself every beam meets: u is undefined there.
			if (front > 1e-9)
			{
				EXPECT_NEAR(uv.x(), u, 1e-9) << "u " << u << " v " << v;
			}
		}
}

TEST_P(FrameGeometryTransform, PointsOffTheFrameMapOutsideTheUnitSquare)
{
	const GeometryCase& c = GetParam();
	const auto g = c.make();
	// The three points lie above the probe face (v = -0.1), below the frame's depth (v = 1.1), and
	// past its right edge (u = 1.05).
	const Eigen::Vector2d shallow = g->transformPoint(c.expected(0.5, -0.1), FrameGeometry::MmToNormalized);
	const Eigen::Vector2d deep = g->transformPoint(c.expected(0.3, 1.1), FrameGeometry::MmToNormalized);
	const Eigen::Vector2d right = g->transformPoint(c.expected(1.05, 0.5), FrameGeometry::MmToNormalized);
	// The deep point must land beyond 1 but no farther than the 1.1 it came from.
	EXPECT_LT(deep.y(), 1.1 + 1e-9);
	EXPECT_GT(deep.y(), 1.0);
	EXPECT_GT(right.x(), 1.0);
	// Above a fan's apex the centre line continues on the far side of it.
	if (c.frontDistance(0.5, -0.1) > 0)
	{
		EXPECT_LT(shallow.y(), 0.0);
	}
}

TEST_P(FrameGeometryTransform, ClassTransformIsTheSharedFunction)
{
	const GeometryCase& c = GetParam();
	const auto g = c.make();
	const auto packed = g->packedParameters();
	const auto expectedPacked = c.expectedPacked();
	// The four packed parameters are compared within a few ULPs.
	for (int i = 0; i < 4; ++i)
		EXPECT_DOUBLE_EQ(packed[i], expectedPacked[i]) << "packed parameter " << i;

	const detail::glsl::vec4 params(packed);
	for (double u = 0; u <= 1; u += 0.125)
		for (double v = 0; v <= 1; v += 0.125)
		{
			const Eigen::Vector2d p = toEigen(detail::glsl::fgNormalizedToMm(int(c.type), {u, v}, params));
			// EXPECT_EQ demands bit-equal results: the class must compute through the same shared
			// function with the same inputs, not through a formula that merely gives close values.
			EXPECT_EQ(g->transformPoint({u, v}, FrameGeometry::NormalizedToMm), p);
			EXPECT_EQ(g->transformPoint(p, FrameGeometry::MmToNormalized),
			          toEigen(detail::glsl::fgMmToNormalized(int(c.type), {p.x(), p.y()}, params)));
		}
}

// Pixels tile the frame and are sampled at their centres, as the beamformer samples them: the
// outer edges of the first and last pixels (-0.5 and width - 0.5) are the frame's edges.
TEST_P(FrameGeometryTransform, PrescanPixelsTileTheFrame)
{
	const GeometryCase& c = GetParam();
	auto g = c.make();
	// A prescan image of 65 columns by 201 rows.
	g->setImgDescPrescan(ImageDescriptor(5126, 65, 201));
	for (double x : {-0.5, 0.0, 13.0, 32.0, 64.0, 64.5})
		for (double y : {-0.5, 0.0, 7.0, 150.0, 200.0, 200.5})
		{
			const Eigen::Vector2d p = g->transformPoint({x, y}, FrameGeometry::PrescanPixelToMm);
			// Pixel centres map to (x + 0.5) / 65. For example, x = -0.5 gives 0, x = 32 gives 0.5
			// (the centre line) and x = 64.5 gives 1. The same holds for y over 201 rows.
			const Eigen::Vector2d want = c.expected((x + 0.5) / 65, (y + 0.5) / 201);
			EXPECT_NEAR(p.x(), want.x(), 1e-9) << x << ", " << y;
			EXPECT_NEAR(p.y(), want.y(), 1e-9) << x << ", " << y;
			const Eigen::Vector2d pixel = g->transformPoint(p, FrameGeometry::MmToPrescanPixel);
			// Pixel errors are checked more loosely than the mm errors above.
			EXPECT_NEAR(pixel.y(), y, 1e-7) << x << ", " << y;
			if (c.frontDistance((x + 0.5) / 65, (y + 0.5) / 201) > 1e-9)
			{
				EXPECT_NEAR(pixel.x(), x, 1e-7) << x << ", " << y;
			}
		}
}

TEST_P(FrameGeometryTransform, FramesHangFromTheCentreOfTheProbeFace)
{
	const GeometryCase& c = GetParam();
	const auto g = c.make();
	// The normalized point (0.5, 0), the middle of the probe face, maps to the origin.
	EXPECT_NEAR(g->transformPoint({0.5, 0}, FrameGeometry::NormalizedToMm).norm(), 0, 1e-12);
	// x grows with u.
	EXPECT_GT(g->transformPoint({1, 0.5}, FrameGeometry::NormalizedToMm).x(),
	          g->transformPoint({0, 0.5}, FrameGeometry::NormalizedToMm).x());
	// Only without steering does the centre line end straight below the origin, at (0, depth).
	if (c.steering() == 0)
	{
		const Eigen::Vector2d bottom = g->transformPoint({0.5, 1}, FrameGeometry::NormalizedToMm);
		EXPECT_NEAR(bottom.x(), 0, 1e-12);
		EXPECT_NEAR(bottom.y(), g->depth(), 1e-12);
	}
}

INSTANTIATE_TEST_SUITE_P(Table, FrameGeometryTransform, testing::ValuesIn(Velquari::Testing::geometryCases()),
                         Velquari::Testing::caseName);

TEST(FrameGeometryTransformModes, PrescanModesNeedOnePixelPerAxis)
{
	FrameGeometryLinear g(40, 60);
	// A descriptor with zero width, zero height or both must give NaN in both prescan modes.
	for (auto d : {ImageDescriptor(5126, 0, 100), ImageDescriptor(5126, 100, 0), ImageDescriptor(5126, 0, 0)})
	{
		g.setImgDescPrescan(d);
		for (auto mode : {FrameGeometry::PrescanPixelToMm, FrameGeometry::MmToPrescanPixel})
		{
			const Eigen::Vector2d p = g.transformPoint({0, 0}, mode);
			EXPECT_TRUE(std::isnan(p.x()) && std::isnan(p.y())) << d.width << " x " << d.height << " mode " << mode;
		}
	}
	// One column is the frame's centre line, one row its middle depth.
	g.setImgDescPrescan(ImageDescriptor(5126, 1, 1));
	// One pixel maps to the normalized point (0.5, 0.5). For Linear(40, 60) that is x = 0 and y =
	// half of 60, which is 30.
	EXPECT_TRUE(g.transformPoint({0, 0}, FrameGeometry::PrescanPixelToMm).isApprox(Eigen::Vector2d(0, 30), 1e-12));
}

TEST(FrameGeometryTransformModes, UnknownModeThrows)
{
	FrameGeometryConvex g(60, 30, 100);
	try
	{
		// Mode 7 is none of the enumerators, and the exception message must name it.
		g.transformPoint({0, 0}, FrameGeometry::TransformationMode(7));
		// Reached only if transformPoint returned without throwing.
		FAIL() << "no exception";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(), "FrameGeometry::transformPoint: unknown transformation mode 7");
	}
}

TEST(FrameGeometryTransformModes, ZeroExtentGeometriesHaveNoInverse)
{
	const FrameGeometryLinear noWidth(0, 60);
	const FrameGeometryConvex noDepth(60, 30, 0);
	const FrameGeometrySector noOpening(0, 10, 80);
	for (const FrameGeometry* g : std::initializer_list<const FrameGeometry*>{&noWidth, &noDepth, &noOpening})
	{
		// Zero width, zero depth or zero opening collapses the frame, so the inverse must return
		// NaN in both coordinates.
		const Eigen::Vector2d uv = g->transformPoint({3, 20}, FrameGeometry::MmToNormalized);
		EXPECT_TRUE(std::isnan(uv.x()) && std::isnan(uv.y())) << FrameGeometry::typeName(g->type());
		// The forward direction stays defined.
		EXPECT_TRUE(g->transformPoint({0.5, 0.5}, FrameGeometry::NormalizedToMm).allFinite());
	}
}

TEST(FrameGeometryTransformModes, SharedFunctionDispatchesOnTheTypeCode)
{
	const detail::glsl::vec4 params(40, 60, 0, 0);
	// Type code 0 takes the linear formula: with width 40 and depth 60, u = 1 lands at half the
	// width, 20, and v = 1 lands at the full depth, 60.
	const auto linear = detail::glsl::fgNormalizedToMm(0, {1, 1}, params);
	EXPECT_DOUBLE_EQ(linear.x, 20);
	EXPECT_DOUBLE_EQ(linear.y, 60);
	// An unknown type code, either above the range (4) or negative (-1), yields the zero vector
	// instead of an error, in both directions.
	const auto unknown = detail::glsl::fgNormalizedToMm(4, {1, 1}, params);
	EXPECT_EQ(unknown.x, 0);
	EXPECT_EQ(unknown.y, 0);
	const auto unknownInverse = detail::glsl::fgMmToNormalized(-1, {1, 1}, params);
	EXPECT_EQ(unknownInverse.x, 0);
	EXPECT_EQ(unknownInverse.y, 0);
}
