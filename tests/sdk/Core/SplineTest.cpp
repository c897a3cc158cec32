#include <velquari/Core/Spline.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Velquari::Spline;
using V = Eigen::Vector3d;

namespace
{
	constexpr double pi = 3.141592653589793;

	// Element centres of a linear array: on the x axis, centred at 0.
	std::vector<V> linearArray(int count, double pitch)
	{
		std::vector<V> points;
		for (int i = 0; i < count; ++i)
			points.emplace_back((i - (count - 1) / 2.0) * pitch, 0, 0);
		return points;
	}

	// Points equally spaced by `pitch` (arc length) on a circle of `radius` centred at
	// (0, -radius, 0), symmetric about the y axis.
	std::vector<V> arc(int count, double pitch, double radius)
	{
		std::vector<V> points;
		for (int i = 0; i < count; ++i)
		{
			const double angle = (i - (count - 1) / 2.0) * pitch / radius;
			points.emplace_back(radius * std::sin(angle), radius * std::cos(angle) - radius, 0);
		}
		return points;
	}

	bool allFinite(const std::vector<V>& points)
	{
		for (const V& p : points)
			if (!p.allFinite())
				return false;
		return true;
	}

	// Arc length of the curve by brute force: a fine polyline through `evaluate`. Returns the
	// parameters and the cumulative lengths at them.
	struct Polyline
	{
		std::vector<double> t, s;
	};
	Polyline densePolyline(const Spline& spline, double chordLength, int segments)
	{
		Polyline line;
		V previous = spline.evaluate(0);
		double s = 0;
		for (int k = 0; k <= segments; ++k)
		{
			const double t = chordLength * k / segments;
			const V p = spline.evaluate(t);
			s += (p - previous).norm();
			previous = p;
			line.t.push_back(t);
			line.s.push_back(s);
		}
		return line;
	}
}

TEST(Spline, LinearArrayElementsAreSampledExactly)
{
	for (double pitch : {0.3, 0.2, 0.135, 0.5})
	{
		const std::vector<V> elements = linearArray(128, pitch);
		const Spline spline(elements);
		EXPECT_EQ(spline.points(), elements);
		EXPECT_NEAR(spline.length(), 127 * pitch, 1e-10) << pitch;
		const std::vector<V> samples = spline.getUniformSamples(128, 1e-10);
		ASSERT_EQ(samples.size(), 128u);
		for (int i = 0; i < 128; ++i)
			EXPECT_LT((samples[i] - elements[i]).norm(), 1e-9) << "pitch " << pitch << ", element " << i;
	}
}

TEST(Spline, StraightLineSamplesAtOtherCounts)
{
	const std::vector<V> elements = linearArray(64, 0.25);
	const Spline spline(elements);
	const double length = 63 * 0.25;
	for (int count : {2, 3, 7, 63, 65, 200})
	{
		const std::vector<V> samples = spline.getUniformSamples(count, 1e-10);
		ASSERT_EQ(samples.size(), static_cast<size_t>(count));
		EXPECT_EQ(samples.front(), elements.front());
		EXPECT_EQ(samples.back(), elements.back());
		for (int k = 0; k < count; ++k)
		{
			const V expected = elements.front() + V(length * k / (count - 1), 0, 0);
			EXPECT_LT((samples[k] - expected).norm(), 1e-9) << "count " << count << ", sample " << k;
		}
	}
}

TEST(Spline, UnevenlySpacedCollinearPointsGiveTheSegment)
{
	// On a line in 3-D, at irregular distances: the chord parametrisation makes each
	// coordinate linear, so the curve is the segment itself.
	const V start(1, -2, 0.5), direction = V(2, 1, -2).normalized();
	std::vector<V> points;
	for (double d : {0.0, 0.1, 0.5, 2.0, 2.05, 7.0, 7.5})
		points.push_back(start + d * direction);
	const Spline spline(points);
	EXPECT_NEAR(spline.length(), 7.5, 1e-10);
	const int count = 16;
	const std::vector<V> samples = spline.getUniformSamples(count);
	for (int k = 0; k < count; ++k)
		EXPECT_LT((samples[k] - (start + 7.5 * k / (count - 1) * direction)).norm(), 1e-9) << k;
}

TEST(Spline, CircularArcSamplesLieOnTheCircleAtEqualAngles)
{
	struct ArcCase
	{
		int elements;
		double pitch, radius;
		int count;
	};
	const ArcCase cases[] = {{128, 0.5, 60, 128}, {128, 0.3, 40, 128}, {192, 0.2, 20, 192},
	                         {128, 0.5, 60, 41},  {128, 0.3, 40, 7},   {64, 0.2, 50, 200}};
	for (const ArcCase& c : cases)
	{
		const Spline spline(arc(c.elements, c.pitch, c.radius));
		const double arcLength = (c.elements - 1) * c.pitch;
		// Error bounds of the interpolation, worst in the end intervals where the natural end
		// condition (no curvature) is wrong: the curve leaves the circle by O(h^2 / R) between
		// control points, and the end intervals come out shorter by O(h^3 / R^2), which shifts
		// the samples along the arc by as much.
		const double offCircle = c.pitch * c.pitch / (8 * c.radius);
		const double alongArc = c.pitch * c.pitch * c.pitch / (10 * c.radius * c.radius);
		const double tolerance = c.count == c.elements ? alongArc : alongArc + offCircle;
		const std::vector<V> samples = spline.getUniformSamples(c.count, 1e-10);
		ASSERT_EQ(samples.size(), static_cast<size_t>(c.count));
		const V centre(0, -c.radius, 0);
		for (int k = 0; k < c.count; ++k)
		{
			const V& p = samples[k];
			EXPECT_NEAR((p - centre).norm(), c.radius, tolerance) << "radius " << c.radius << ", sample " << k;
			const double angle = std::atan2(p.x(), p.y() + c.radius);
			const double expectedAngle = (arcLength * k / (c.count - 1) - arcLength / 2) / c.radius;
			EXPECT_NEAR(angle * c.radius, expectedAngle * c.radius, tolerance)
			    << "radius " << c.radius << ", sample " << k;
		}
		EXPECT_NEAR(spline.length(), arcLength, alongArc) << "radius " << c.radius;
	}
}

TEST(Spline, LengthAndSamplesMatchABruteForcePolyline)
{
	// A curve in 3-D with uneven control points: the arc length of the spline itself, checked
	// against fine polylines. A polyline falls short by O(h^2) (about 1e-8 mm here), so the
	// length comes from two of them by Richardson extrapolation.
	std::vector<V> points;
	for (double u : {0.0, 0.3, 0.5, 1.1, 1.6, 2.4, 2.5, 3.3, 4.0})
		points.emplace_back(3 * std::cos(u), 2 * std::sin(1.5 * u), u * u);
	const Spline spline(points);
	double chordLength = 0;
	for (size_t i = 1; i < points.size(); ++i)
		chordLength += (points[i] - points[i - 1]).norm();
	const Polyline coarse = densePolyline(spline, chordLength, 100000);
	const Polyline line = densePolyline(spline, chordLength, 200000);
	const double length = line.s.back() + (line.s.back() - coarse.s.back()) / 3;
	EXPECT_NEAR(spline.length(1e-10), length, 1e-9);

	const int count = 25;
	const std::vector<V> samples = spline.getUniformSamples(count, 1e-10);
	ASSERT_EQ(samples.size(), static_cast<size_t>(count));
	size_t j = 0;
	for (int k = 0; k < count; ++k)
	{
		const double target = length * k / (count - 1);
		while (j + 2 < line.s.size() && line.s[j + 1] < target)
			++j;
		const double f = (target - line.s[j]) / (line.s[j + 1] - line.s[j]);
		const V expected = spline.evaluate(line.t[j] + f * (line.t[j + 1] - line.t[j]));
		EXPECT_LT((samples[k] - expected).norm(), 1e-7) << "sample " << k;
	}
}

TEST(Spline, PassesThroughItsControlPoints)
{
	std::vector<V> points = {{0, 0, 0}, {1, 2, 0}, {3, 1, 1}, {4, 4, -1}, {6, 3, 0}};
	const Spline spline(points);
	double t = 0;
	for (size_t i = 0; i < points.size(); ++i)
	{
		if (i > 0)
			t += (points[i] - points[i - 1]).norm();
		EXPECT_LT((spline.evaluate(t) - points[i]).norm(), 1e-12) << i;
	}
	EXPECT_EQ(spline.evaluate(-5), spline.evaluate(0));
	EXPECT_EQ(spline.evaluate(t + 5), spline.evaluate(t));
	EXPECT_TRUE(spline.evaluate(std::numeric_limits<double>::quiet_NaN()).array().isNaN().all());
}

TEST(Spline, SampleCounts)
{
	const Spline spline(linearArray(8, 1.0));
	EXPECT_TRUE(spline.getUniformSamples(0).empty());
	EXPECT_TRUE(spline.getUniformSamples(-3).empty());
	EXPECT_EQ(spline.getUniformSamples(1), std::vector<V>{spline.points().front()});
	EXPECT_EQ(spline.getUniformSamples(2), (std::vector<V>{spline.points().front(), spline.points().back()}));
}

TEST(Spline, WithoutControlPoints)
{
	const Spline empty;
	EXPECT_TRUE(empty.points().empty());
	for (int count : {-1, 0, 1, 5})
		EXPECT_TRUE(empty.getUniformSamples(count).empty()) << count;
	EXPECT_EQ(empty.length(), 0.0);
	EXPECT_TRUE(empty.evaluate(0).array().isNaN().all());
	EXPECT_TRUE(Spline(std::vector<V>{}).getUniformSamples(3).empty());
}

TEST(Spline, SingleAndRepeatedControlPoints)
{
	const V p(1, 2, 3);
	for (const std::vector<V>& points : {std::vector<V>{p}, std::vector<V>{p, p, p}})
	{
		const Spline spline(points);
		EXPECT_EQ(spline.length(), 0.0);
		EXPECT_EQ(spline.getUniformSamples(1), std::vector<V>{p});
		EXPECT_EQ(spline.getUniformSamples(4), std::vector<V>(4, p));
		EXPECT_EQ(spline.evaluate(0.5), p);
	}

	// Repeated points are skipped: the curve is the one through the distinct points.
	const V a(0, 0, 0), b(1, 1, 0), c(3, 0, 0), d(4, 2, 1);
	const Spline withRepeats(std::vector<V>{a, a, b, b, b, c, d, d});
	const Spline distinct(std::vector<V>{a, b, c, d});
	EXPECT_EQ(withRepeats.points().size(), 8u);
	EXPECT_NEAR(withRepeats.length(), distinct.length(), 1e-12);
	const std::vector<V> samples = withRepeats.getUniformSamples(9);
	const std::vector<V> expected = distinct.getUniformSamples(9);
	ASSERT_TRUE(allFinite(samples));
	for (size_t k = 0; k < samples.size(); ++k)
		EXPECT_LT((samples[k] - expected[k]).norm(), 1e-12) << k;

	const Spline two(std::vector<V>{a, a, d});
	const std::vector<V> line = two.getUniformSamples(3);
	EXPECT_LT((line[1] - (a + d) / 2).norm(), 1e-12);
}

TEST(Spline, NonFiniteControlPointsDoNotHang)
{
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	for (const V& bad : {V(nan, 0, 0), V(inf, 0, 0)})
	{
		const Spline spline(std::vector<V>{{0, 0, 0}, {1, 0, 0}, bad, {3, 0, 0}});
		EXPECT_EQ(spline.getUniformSamples(5).size(), 5u);
		spline.length();
	}
}
