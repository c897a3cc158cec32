/*
 * Tests Polygon2D's two queries, isEquivalent and includesPoint, against hand-picked and random
 * cases. Equivalence must hold when one vertex list is a cyclic rotation of the other, with each
 * vertex matched within a Euclidean tolerance. Reversed order, swapped vertices or a different
 * vertex count must not match. Inclusion follows the even-odd rule, with points 5e-10 from the
 * boundary counted inside and points 1.4e-9 or more away counted outside. The helpers rotated and
 * expectCases let one case table be replayed on reordered copies of a shape.
 */
#include <velquari/Core/Geometry/Polygon2D.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using Velquari::Geometry::Polygon2D;
using P = Eigen::Vector2d;

namespace
{
	constexpr double pi = 3.141592653589793;
	// Counter-clockwise unit square shared by several tests; it is const, so tests that need
	// another vertex order build new polygons from it.
	const Polygon2D unitSquare({{0, 0}, {1, 0}, {1, 1}, {0, 1}});

	// Vertex i of the result is vertex (i + shift) mod n of the input. For example, shift 1 on
	// unitSquare gives {1,0},{1,1},{0,1},{0,0}, and a shift of n gives the same order back. For an
	// empty polygon the loop never runs, so the modulo by zero is never reached.
	Polygon2D rotated(const Polygon2D& polygon, size_t shift)
	{
		std::vector<P> points;
		for (size_t i = 0; i < polygon.points.size(); ++i)
			points.push_back(polygon.points[(i + shift) % polygon.points.size()]);
		return Polygon2D(points);
	}

	struct Case
	{
		P point;
		bool inside;
	};

	// Uses EXPECT, so every failing point is reported with the table name and its coordinates, and
	// the loop goes on after a failure.
	void expectCases(const Polygon2D& polygon, const std::vector<Case>& cases, const char* name)
	{
		for (const Case& c : cases)
			EXPECT_EQ(polygon.includesPoint(c.point), c.inside) << name << ": (" << c.point.x() << ", " << c.point.y() << ")";
	}
}

TEST(Polygon2D, EquivalentUnderCyclicRotationOnly)
{
	const Polygon2D pentagon({{0, 0}, {2, 0}, {3, 1}, {1, 3}, {-1, 1}});
	// The shifts run from 0 to 4, so the identity shift is included.
	for (size_t shift = 0; shift < pentagon.points.size(); ++shift)
		EXPECT_TRUE(pentagon.isEquivalent(rotated(pentagon, shift))) << shift;

	// Reversal traces the same outline the other way round, yet it must not count as equivalent:
	// equivalence follows vertex order, not shape alone.
	Polygon2D reversed(std::vector<P>(pentagon.points.rbegin(), pentagon.points.rend()));
	EXPECT_FALSE(pentagon.isEquivalent(reversed));
	Polygon2D swapped = pentagon;
	std::swap(swapped.points[1], swapped.points[2]);
	EXPECT_FALSE(pentagon.isEquivalent(swapped));
	// The shorter polygon is a prefix of the pentagon. Checking it both ways ensures that neither
	// side's vertex count alone decides the result.
	Polygon2D shorter({{0, 0}, {2, 0}, {3, 1}, {1, 3}});
	EXPECT_FALSE(pentagon.isEquivalent(shorter));
	EXPECT_FALSE(shorter.isEquivalent(pentagon));
}

TEST(Polygon2D, EquivalenceTolerance)
{
	const Polygon2D segment({{0, 0}, {10, 5}});
	struct ToleranceCase
	{
		P offset;
		double tolerance;
		bool equivalent;
	};
	// Each offset moves the vertex {0,0}. {0.8e-9, 0.8e-9} is under 1e-9 on each axis but 1.13e-9
	// away, so the tolerance bounds distance, not single coordinates. A zero offset must pass even
	// at tolerance 0.
	const ToleranceCase cases[] = {
	    {{0.5e-9, 0}, 1e-9, true},   {{0, -0.9e-9}, 1e-9, true}, {{2e-9, 0}, 1e-9, false},
	    {{0.8e-9, 0.8e-9}, 1e-9, false},  // Euclidean: 1.13e-9
	    {{0.01, 0}, 0.02, true},     {{0.01, 0}, 0.005, false},  {{0, 0}, 0.0, true},
	};
	for (const ToleranceCase& c : cases)
	{
		// With two vertices, a rotation by one is also the reversed order, so this pair must match
		// through the shift of one.
		Polygon2D moved({segment.points[1], segment.points[0] + c.offset});  // also rotated
		EXPECT_EQ(segment.isEquivalent(moved, c.tolerance), c.equivalent)
		    << "offset (" << c.offset.transpose() << "), tolerance " << c.tolerance;
	}
}

TEST(Polygon2D, EquivalenceEdgeCases)
{
	// Two empty polygons are equivalent, but an empty polygon never matches a non-empty one.
	EXPECT_TRUE(Polygon2D().isEquivalent(Polygon2D()));
	EXPECT_FALSE(Polygon2D().isEquivalent(unitSquare));
	EXPECT_TRUE(Polygon2D({{1, 2}}).isEquivalent(Polygon2D({{1, 2}})));
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const Polygon2D withNan({{0, 0}, {nan, 1}});
	// A NaN coordinate makes the polygon unequal even to itself, because every comparison with NaN
	// fails.
	EXPECT_FALSE(withNan.isEquivalent(withNan));
	// Repeated vertices: the rotation must match every vertex, not just the first.
	const Polygon2D a({{0, 0}, {0, 0}, {1, 0}});
	// Shifting a by 2 gives {1,0},{0,0},{0,0}.
	EXPECT_TRUE(a.isEquivalent(Polygon2D({{1, 0}, {0, 0}, {0, 0}})));
	// This candidate's first vertex matches a's first, but it has one {0,0} where a has two, so no
	// shift fits.
	EXPECT_FALSE(a.isEquivalent(Polygon2D({{0, 0}, {1, 0}, {1, 0}})));
}

TEST(Polygon2D, SquareInteriorAndBoundary)
{
	// Points on edges and corners count as inside. The table pairs 5e-10 outside (inside) with
	// 2e-9 outside (outside). At the corner, (-5e-10,-5e-10) is 7.1e-10 away and (-1e-9,-1e-9) is
	// 1.41e-9 away. The last row lies on the lines of the square's horizontal edges, beyond the
	// square.
	const std::vector<Case> cases = {
	    {{0.5, 0.5}, true},          {{0.999, 0.001}, true},        {{1.5, 0.5}, false},
	    {{-0.5, 0.5}, false},        {{0.5, 1.5}, false},           {{0.5, -0.5}, false},
	    {{0, 0.5}, true},            {{1, 0.5}, true},              {{0.5, 0}, true},
	    {{0.5, 1}, true},            {{0, 0}, true},                {{1, 1}, true},
	    {{1 + 5e-10, 0.5}, true},    {{0.5, -5e-10}, true},         {{-5e-10, -5e-10}, true},
	    {{1 + 2e-9, 0.5}, false},    {{0.5, 1 + 2e-9}, false},      {{-1e-9, -1e-9}, false},
	    {{2, 0}, false},             {{2, 1}, false},               {{-1, 1}, false},
	};
	expectCases(unitSquare, cases, "square");
	// The clockwise copy must give the same answers, so orientation must not affect inclusion.
	Polygon2D clockwise(std::vector<P>(unitSquare.points.rbegin(), unitSquare.points.rend()));
	expectCases(clockwise, cases, "clockwise square");
	// Shifts 1 to 3 change which vertex starts the list, and with it which edge closes the loop.
	for (size_t shift = 1; shift < 4; ++shift)
		expectCases(rotated(unitSquare, shift), cases, "rotated square");
}

TEST(Polygon2D, RayThroughVertices)
{
	// The horizontal ray from these points passes exactly through vertices.
	const Polygon2D diamond({{0, 1}, {1, 0}, {0, -1}, {-1, 0}});
	// The vertices (±1,0) lie on y = 0. Rays from (-2,1) and (-2,-1) touch only the top or bottom
	// vertex, and those points must stay outside.
	expectCases(diamond, {{{0, 0}, true}, {{-0.5, 0}, true}, {{-2, 0}, false}, {{2, 0}, false}, {{-2, 1}, false}, {{-2, -1}, false}},
	            "diamond");
	// A horizontal edge on the ray.
	const Polygon2D stepped({{0, 0}, {4, 0}, {4, 2}, {3, 2}, {3, 1}, {1, 1}, {1, 2}, {0, 2}});
	// The notch spans x 1 to 3 and y 1 to 2, and its floor is the horizontal edge at y = 1.
	// (2,1.5) is in the notch, (2,0.5) below it, and (-1,1) and (-1,2) are level with horizontal
	// edges.
	expectCases(stepped, {{{0.5, 1}, true}, {{-1, 1}, false}, {{2, 1.5}, false}, {{2, 0.5}, true}, {{3.5, 1}, true}, {{-1, 2}, false}},
	            "stepped");
}

TEST(Polygon2D, ConcaveAndSelfIntersecting)
{
	const Polygon2D u({{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}});
	// The slot spans x 1 to 2 above y = 1. (1.5,2) is in the slot, while (1.5,1) lies on its
	// floor, which is boundary and therefore inside.
	expectCases(u, {{{0.5, 2}, true}, {{2.5, 2}, true}, {{1.5, 2}, false}, {{1.5, 0.5}, true}, {{1.5, 1}, true}}, "U");

	// Pentagram drawn in one stroke: by the even-odd rule its central pentagon is outside.
	std::vector<P> star;
	for (int k = 0; k < 5; ++k)
	{
		// Each step turns by 4π/5 (144°), so consecutive vertices skip one of the five points of
		// the circle, drawing the star. The first vertex is at the top, (0,1).
		const double angle = pi / 2 + k * 4 * pi / 5;
		star.emplace_back(std::cos(angle), std::sin(angle));
	}
	// (0,0) lies in the central pentagon, which is crossed twice; (0,0.8) lies in the top point;
	// (0,1.1) lies above the top vertex.
	expectCases(Polygon2D(star), {{{0, 0}, false}, {{0, 0.8}, true}, {{0, 1.1}, false}}, "pentagram");
}

TEST(Polygon2D, ConvexPolygonAgainstHalfPlanes)
{
	// Regular heptagon: inside exactly when on the inner side of every edge.
	std::vector<P> vertices;
	for (int k = 0; k < 7; ++k)
		vertices.emplace_back(3 + 2 * std::cos(2 * pi * k / 7 + 0.3), -1 + 2 * std::sin(2 * pi * k / 7 + 0.3));
	const Polygon2D heptagon(vertices);
	// A fixed seed gives the same 5000 points on every run.
	std::mt19937 random(7);
	// The box reaches 2.5 from the centre on each axis, so it holds the whole heptagon and a
	// margin around it.
	std::uniform_real_distribution<double> x(0.5, 5.5), y(-3.5, 1.5);
	for (int n = 0; n < 5000; ++n)
	{
		const P p(x(random), y(random));
		double smallestMargin = std::numeric_limits<double>::infinity();
		for (int k = 0; k < 7; ++k)
		{
			const P a = vertices[k], b = vertices[(k + 1) % 7];
			const P edge = b - a;
			// The cross product of the edge with p - a, divided by the edge length, is p's signed
			// distance from the edge's line, positive on its left. For counter-clockwise vertices,
			// p is inside only when the smallest of these is positive.
			smallestMargin = std::min(smallestMargin, (edge.x() * (p - a).y() - edge.y() * (p - a).x()) / edge.norm());
		}
		// Points within 1e-6 of an edge line are skipped, because the boundary tolerance makes the
		// expected answer unclear there.
		if (std::abs(smallestMargin) < 1e-6)
			continue;
		EXPECT_EQ(heptagon.includesPoint(p), smallestMargin > 0) << p.transpose();
	}
}

TEST(Polygon2D, DegeneratePolygons)
{
	expectCases(Polygon2D(), {{{0, 0}, false}}, "empty");
	// A single vertex acts as a point with the same boundary tolerance as edges.
	expectCases(Polygon2D({{1, 2}}), {{{1, 2}, true}, {{1 + 5e-10, 2}, true}, {{1, 2 + 2e-9}, false}}, "single vertex");
	// The segment runs from (0,0) to (4,2). (4.002,2.001) lies on its line just past the end.
	// (2,0) is 0.89 from the line (|x − 2y| / √5).
	const std::vector<Case> segmentCases = {{{0, 0}, true},       {{2, 1}, true},        {{4, 2}, true},
	                                        {{4.002, 2.001}, false}, {{-1, -0.5}, false}, {{2, 1 + 2e-9}, false},
	                                        {{2, 1 + 5e-10}, true},  {{2, 0}, false}};
	expectCases(Polygon2D({{0, 0}, {4, 2}}), segmentCases, "segment");
	// A collinear triangle has zero area, so only its outline counts and the segment's table
	// applies unchanged.
	expectCases(Polygon2D({{0, 0}, {2, 1}, {4, 2}}), segmentCases, "collinear triangle");
	expectCases(Polygon2D({{0, 0}, {4, 2}, {4, 2}, {0, 0}}), segmentCases, "doubled segment");
	// Zero-length edges from repeated vertices must not change the result.
	expectCases(Polygon2D({{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}), {{{0.5, 0.5}, true}, {{1.5, 0.5}, false}},
	            "square with repeated vertices");
}

TEST(Polygon2D, NonFinitePointsAreOutside)
{
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	// A NaN or infinite coordinate makes a point outside, even when the other coordinate is in
	// range.
	expectCases(unitSquare, {{{nan, 0.5}, false}, {{0.5, nan}, false}, {{inf, 0.5}, false}, {{-inf, 0.5}, false}}, "square");
	expectCases(Polygon2D({{0, 0}}), {{{nan, nan}, false}}, "vertex");
}
