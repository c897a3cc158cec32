/*
 * Tests FrameGeometry::isSimilar, first over every geometry case from geometryCases() and then on
 * a few fixed geometries. Each parameterized test builds the case's geometry with make(), then
 * builds variants from perturbed argument arrays or from clones with one setting changed. The
 * boolean argument decides whether image descriptors take part in the comparison. The tolerance
 * applies to each parameter on its own.
 */
#include "FrameGeometryCases.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Velquari;
using Velquari::Testing::GeometryCase;

namespace
{
	class FrameGeometrySimilarity : public testing::TestWithParam<GeometryCase>
	{
	};
}

TEST_P(FrameGeometrySimilarity, EachParameterWithinTolerance)
{
	const GeometryCase& c = GetParam();
	const auto g = c.make();
	// A clone must match at zero tolerance even when descriptors are compared.
	EXPECT_TRUE(g->isSimilar(*g->clone(), true, 0));
	const double tolerance = 0.01;
	// Each parameter is moved by 0.9 and by 1.1 times the tolerance, in both directions. With a
	// tolerance of 0.01, offsets of ±0.009 must pass and offsets of ±0.011 must fail, and both
	// argument orders must agree.
	for (int i = 0; i < c.argCount; ++i)
		for (double sign : {-1.0, 1.0})
		{
			auto args = c.args;
			args[i] += sign * 0.9 * tolerance;
			const auto near = c.make(args);
			EXPECT_TRUE(g->isSimilar(*near, false, tolerance)) << "parameter " << i << " sign " << sign;
			EXPECT_TRUE(near->isSimilar(*g, false, tolerance)) << "parameter " << i << " sign " << sign;
			// At zero tolerance, the 0.009 offset alone must already make the geometries
			// dissimilar.
			EXPECT_FALSE(g->isSimilar(*near, false, 0)) << "parameter " << i << " sign " << sign;

			// The far value is rebuilt from c.args because args[i] still holds the near offset.
			args[i] = c.args[i] + sign * 1.1 * tolerance;
			const auto far = c.make(args);
			EXPECT_FALSE(g->isSimilar(*far, false, tolerance)) << "parameter " << i << " sign " << sign;
			EXPECT_FALSE(far->isSimilar(*g, false, tolerance)) << "parameter " << i << " sign " << sign;
		}
}

TEST_P(FrameGeometrySimilarity, CoordinateSystemAndDescriptors)
{
	const GeometryCase& c = GetParam();
	const auto g = c.make();
	auto other = g->clone();
	// A different coordinate system must fail even at tolerance 1, with descriptors ignored.
	other->setCoordinateSystem(0);
	EXPECT_FALSE(g->isSimilar(*other, false, 1));

	other = g->clone();
	other->setImgDescPrescan(ImageDescriptor(5126, 64, 512));
	// A changed prescan descriptor is ignored when the flag is false. When the flag is true it
	// fails, and the tolerance does not excuse it.
	EXPECT_TRUE(g->isSimilar(*other, false, 0));
	EXPECT_FALSE(g->isSimilar(*other, true, 1));

	other = g->clone();
	ImageDescriptor spaced;
	spaced.spacing = {0.5, 0.5, 1};
	other->setImgDesc(spaced);
	EXPECT_TRUE(g->isSimilar(*other, false, 0));
	EXPECT_FALSE(g->isSimilar(*other, true, 1));
}

// Runs every TEST_P of this fixture once per table case, with test names taken from caseName.
INSTANTIATE_TEST_SUITE_P(Table, FrameGeometrySimilarity, testing::ValuesIn(Velquari::Testing::geometryCases()),
                         Velquari::Testing::caseName);

TEST(FrameGeometrySimilarityTypes, DifferentTypesAreNeverSimilar)
{
	// Same numbers in the same slots: only the type tells them apart.
	const FrameGeometryConvex convex(40, 30, 100);
	// With steering 0, both geometries hold the same numbers, so only the type can tell them
	// apart.
	const FrameGeometryConvexSteered steered(40, 30, 100, 0);
	// A tolerance of 1e9 would excuse any finite parameter difference, so the type mismatch alone
	// must cause the failure.
	EXPECT_FALSE(convex.isSimilar(steered, false, 1e9));
	EXPECT_FALSE(steered.isSimilar(convex, false, 1e9));
}

TEST(FrameGeometrySimilarityTypes, NonFiniteParametersMatchThemselves)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	const FrameGeometryLinear withNan(nan, 60);
	const FrameGeometryLinear withInf(inf, 60);
	const FrameGeometryLinear finite(40, 60);
	// NaN never equals itself under IEEE comparison, yet isSimilar must treat matching NaN
	// parameters as equal.
	EXPECT_TRUE(withNan.isSimilar(FrameGeometryLinear(nan, 60), true, 0));
	EXPECT_TRUE(withInf.isSimilar(FrameGeometryLinear(inf, 60), true, 0));
	EXPECT_FALSE(withNan.isSimilar(finite, false, 1e9));
	EXPECT_FALSE(finite.isSimilar(withNan, false, 1e9));
	EXPECT_FALSE(withInf.isSimilar(finite, false, 1e9));
	// +inf minus -inf is infinite, which is beyond any finite tolerance.
	EXPECT_FALSE(withInf.isSimilar(FrameGeometryLinear(-inf, 60), false, 1e9));
}
