/*
 * Checks FarthestElement against a brute-force maximum of the distances from a point to every
 * element position. The arrays include linear and convex ones, among them arcs of half, three
 * quarters, nearly one and more than one full circle. Each case tries the origin, both end
 * elements, the arc centre on convex arrays and 4000 seeded random points in the z = 0 plane.
 * Linear arrays must match exactly and convex ones within a relative 1e-12. An array without
 * elements gives zero.
 */
#include "model/FarthestElement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace Velquari::US;

namespace
{
	// Starting at 0 makes an empty element list give 0, the result the last test expects from
	// FarthestElement.
	double farthestBruteForce(const std::vector<Eigen::Vector3d>& elements, const Eigen::Vector3d& point)
	{
		double farthest = 0;
		for (const Eigen::Vector3d& e : elements)
			farthest = std::max(farthest, (point - e).norm());
		return farthest;
	}

	struct Case
	{
		const char* name;
		Transducer transducer;
	};
}

TEST(FarthestElement, EqualsTheLargestDistanceToEveryElement)
{
	const double pi = 3.14159265358979323846;
	const Case cases[] = {
	    {"linear 128", Transducer::createLinear(128, 0.3)},
	    {"linear 2", Transducer::createLinear(2, 0.3)},
	    {"linear 3", Transducer::createLinear(3, 0.3)},
	    {"convex 128", Transducer::createConvex(128, 0.3, 40)},
	    {"convex 3", Transducer::createConvex(3, 1, 5)},
	    // Arcs around which the opposite of a frame point falls on the array.
	    {"convex half circle", Transducer::createConvex(101, pi / 100, 1)},
	    {"convex three quarters", Transducer::createConvex(64, 1.5 * pi * 10 / 63, 10)},
	    {"convex just short of a circle", Transducer::createConvex(200, 2 * pi * 10 / 199 * 0.999, 10)},
	    // Searched element by element.
	    {"convex full circle and more", Transducer::createConvex(50, 2.1 * pi * 3 / 49, 3)},
	};
	// A fixed seed gives the same random points on every run, so a failure can be reproduced.
	std::mt19937_64 random(7);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const FarthestElement farthest(c.transducer);
		const std::vector<Eigen::Vector3d> elements = c.transducer.elementPositions();
		// Random points cover three radii of curvature around the array on convex arrays and ±60
		// otherwise.
		const double scale = c.transducer.isConvex() ? std::abs(*c.transducer.radiusCurvature()) * 3 : 60;
		std::uniform_real_distribution<double> coordinate(-scale, scale);
		std::vector<Eigen::Vector3d> points{Eigen::Vector3d::Zero(), elements.front(), elements.back()};
		if (c.transducer.isConvex())
			points.emplace_back(0, -*c.transducer.radiusCurvature(), 0);  // the centre of the arc
		for (int i = 0; i < 4000; ++i)
			points.emplace_back(coordinate(random), coordinate(random), 0);
		for (const Eigen::Vector3d& p : points)
		{
			const double expected = farthestBruteForce(elements, p);
			// Linear arrays get zero tolerance, so the result must equal the brute-force value
			// exactly.
			const double tolerance = c.transducer.isLinear() ? 0.0 : 1e-12 * expected;
			ASSERT_NEAR(farthest.distance(p), expected, tolerance) << "at (" << p.x() << ", " << p.y() << ")";
		}
	}
}

TEST(FarthestElement, NoElementsAreNoDistance)
{
	EXPECT_EQ(FarthestElement(Transducer()).distance({1, 2, 0}), 0.0);
}
