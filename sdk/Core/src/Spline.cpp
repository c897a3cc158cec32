/*
 * Fits a natural cubic spline through 3-D points, with knots at cumulative chord length, and
 * measures and resamples it by arc length. The constructor drops consecutive duplicate points,
 * sets the knots and solves for the second derivatives that `evaluate` and `speed` read per
 * interval. Arc length is adaptive Gauss-Legendre quadrature of the speed. `length` sums it over
 * the intervals. `getUniformSamples` inverts it with `parameterAt` to place samples at equal
 * distances, with the first and last input points as the ends.
 */
#include <velquari/Core/Spline.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Velquari
{
	namespace
	{
		// Result of `evaluate` when there are no knots or the parameter is NaN.
		Eigen::Vector3d nanPoint() { return Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()); }

		// 5-point Gauss-Legendre rule on [a, b]: exact for polynomials up to degree 9.
		template <class F>
		double gauss5(const F& f, double a, double b)
		{
			static constexpr std::array<double, 5> nodes = {0.0, -0.5384693101056831, 0.5384693101056831,
			                                                -0.9061798459386640, 0.9061798459386640};
			static constexpr std::array<double, 5> weights = {0.5688888888888889, 0.4786286704993665,
			                                                  0.4786286704993665, 0.2369268850561891,
			                                                  0.2369268850561891};
			// Maps the nodes from [-1, 1] onto [a, b]; e.g. a = 0, b = 4 gives mid 2 and half 2,
			// so the nodes land at 2 ± 2·node and the weighted sum is scaled by 2.
			const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
			double sum = 0;
			for (size_t i = 0; i < nodes.size(); ++i)
				sum += weights[i] * f(mid + half * nodes[i]);
			return sum * half;
		}

		// Adaptive Gauss-Legendre: halves the interval until both halves agree with the whole
		// to `tolerance`. The floor relative to the value stops it chasing rounding noise.
		template <class F>
		double integrate(const F& f, double a, double b, double whole, double tolerance, int depth)
		{
			const double mid = 0.5 * (a + b);
			const double left = gauss5(f, a, mid), right = gauss5(f, mid, b);
			const double halves = left + right;
			const double difference = std::abs(halves - whole);
			// The negated comparison also stops on a NaN difference. Halving the tolerance at each
			// level keeps the summed error of the leaves within the caller's tolerance, and depth
			// 30 bounds the recursion.
			if (!(difference > tolerance) || difference <= 1e-14 * std::abs(halves) || depth >= 30 ||
			    !std::isfinite(halves))
				return halves;
			return integrate(f, a, mid, left, 0.5 * tolerance, depth + 1) +
			       integrate(f, mid, b, right, 0.5 * tolerance, depth + 1);
		}

		template <class F>
		double integrate(const F& f, double a, double b, double tolerance)
		{
			// An empty, reversed or NaN interval yields 0.
			if (!(b > a))
				return 0;
			return integrate(f, a, b, gauss5(f, a, b), tolerance, 0);
		}
	}

	Spline::Spline(std::vector<Eigen::Vector3d> points) : m_points(std::move(points))
	{
		// Knots at the cumulative chord length; repeated points add no knot (they would give
		// zero-length intervals).
		std::vector<Eigen::Vector3d> values;
		for (const Eigen::Vector3d& p : m_points)
		{
			// Only consecutive duplicates are skipped; a point that recurs later still adds a
			// knot.
			if (!values.empty() && (p - values.back()).norm() == 0)
				continue;
			// E.g. points (0,0,0), (3,4,0), (3,4,0), (3,4,12) give knots 0, 5, 17 and three
			// values.
			m_knots.push_back(values.empty() ? 0.0 : m_knots.back() + (p - values.back()).norm());
			values.push_back(p);
		}
		m_values = std::move(values);
		const size_t n = m_values.size();
		m_secondDerivatives.assign(n, Eigen::Vector3d::Zero());
		// With one or two distinct points the second derivatives stay zero: a single point or a
		// straight segment.
		if (n < 3)
			return;
		// Natural end conditions (zero second derivative at both ends); the tridiagonal system
		// for the interior second derivatives is solved by the Thomas algorithm (diagonally
		// dominant, no pivoting needed).
		std::vector<double> diagonal(n), upper(n);
		std::vector<Eigen::Vector3d> rhs(n, Eigen::Vector3d::Zero());
		// Forward elimination runs in the same loop, reducing row i by the already reduced row
		// i-1. Row 1 needs none because its lower neighbour is the fixed zero end value.
		for (size_t i = 1; i + 1 < n; ++i)
		{
			const double h0 = m_knots[i] - m_knots[i - 1], h1 = m_knots[i + 1] - m_knots[i];
			diagonal[i] = 2 * (h0 + h1);
			upper[i] = h1;
			rhs[i] = 6 * ((m_values[i + 1] - m_values[i]) / h1 - (m_values[i] - m_values[i - 1]) / h0);
			if (i > 1)
			{
				const double factor = h0 / diagonal[i - 1];
				diagonal[i] -= factor * upper[i - 1];
				rhs[i] -= factor * rhs[i - 1];
			}
		}
		// Back substitution from n-2 down to 1; the last second derivative keeps its natural zero,
		// and n >= 3 guarantees the loop starts at 1 or above.
		for (size_t i = n - 2; i >= 1; --i)
			m_secondDerivatives[i] = (rhs[i] - upper[i] * m_secondDerivatives[i + 1]) / diagonal[i];
	}

	size_t Spline::interval(double t) const
	{
		// The last interval whose start is <= t, clamped to the valid range.
		const auto it = std::upper_bound(m_knots.begin(), m_knots.end(), t);
		// A t below the first knot falls into interval 0.
		const size_t index = it == m_knots.begin() ? 0 : static_cast<size_t>(it - m_knots.begin()) - 1;
		// A t at or past the last knot maps to the last interval, so the end knot is evaluated as
		// that interval's end; callers need at least two knots.
		return std::min(index, m_knots.size() - 2);
	}

	Eigen::Vector3d Spline::evaluate(double t) const
	{
		if (m_knots.empty() || std::isnan(t))
			return nanPoint();
		if (m_knots.size() == 1)
			return m_values[0];
		// Parameters outside [0, total chord length] give the end points.
		t = std::clamp(t, 0.0, m_knots.back());
		const size_t i = interval(t);
		const double h = m_knots[i + 1] - m_knots[i];
		const double a = m_knots[i + 1] - t, b = t - m_knots[i];
		const Eigen::Vector3d& m0 = m_secondDerivatives[i];
		const Eigen::Vector3d& m1 = m_secondDerivatives[i + 1];
		const Eigen::Vector3d& y0 = m_values[i];
		const Eigen::Vector3d& y1 = m_values[i + 1];
		// At t = knot i, b is 0 and a is h, so the cubic terms with m1 and the linear term with y1
		// vanish and the rest reduces to y0; symmetrically it gives y1 at the next knot.
		return (m0 * (a * a * a) + m1 * (b * b * b)) / (6 * h) + (y0 / h - m0 * (h / 6)) * a + (y1 / h - m1 * (h / 6)) * b;
	}

	double Spline::speed(size_t i, double t) const
	{
		const double h = m_knots[i + 1] - m_knots[i];
		const double a = m_knots[i + 1] - t, b = t - m_knots[i];
		const Eigen::Vector3d& m0 = m_secondDerivatives[i];
		const Eigen::Vector3d& m1 = m_secondDerivatives[i + 1];
		// The derivative of `evaluate`'s expression with respect to t.
		const Eigen::Vector3d derivative = (m1 * (b * b) - m0 * (a * a)) / (2 * h) +
		                                   (m_values[i + 1] - m_values[i]) / h - (m1 - m0) * (h / 6);
		return derivative.norm();
	}

	double Spline::arcLength(size_t i, double from, double to, double tolerance) const
	{
		return integrate([&](double t) { return speed(i, t); }, from, to, tolerance);
	}

	std::vector<double> Spline::intervalLengths(double tolerance) const
	{
		std::vector<double> lengths;
		if (m_knots.size() < 2)
			return lengths;
		const size_t intervals = m_knots.size() - 1;
		// Splitting the tolerance evenly keeps the summed error of all intervals within the whole
		// tolerance.
		const double each = tolerance / static_cast<double>(intervals);
		for (size_t i = 0; i < intervals; ++i)
			lengths.push_back(arcLength(i, m_knots[i], m_knots[i + 1], each));
		return lengths;
	}

	double Spline::length(double tolerance) const
	{
		if (m_knots.size() < 2)
			return 0;
		// Floors the tolerance near rounding level of the length; e.g. a total chord length of
		// 1000 gives 1e-12.
		tolerance = std::max(tolerance, 1e-15 * m_knots.back());
		double total = 0;
		for (double l : intervalLengths(tolerance))
			total += l;
		return total;
	}

	double Spline::parameterAt(size_t i, double distance, double intervalLength, double tolerance) const
	{
		// Solves arcLength(t_i, t) = distance for t in interval i: Newton steps (the derivative
		// is the speed), falling back to bisection whenever a step leaves the bracket.
		double lo = m_knots[i], hi = m_knots[i + 1];
		// Assumes constant speed for the first guess: 3 into an interval of length 12 starts a
		// quarter of the way in.
		double t = lo + (hi - lo) * (intervalLength > 0 ? distance / intervalLength : 0.5);
		for (int iteration = 0; iteration < 100; ++iteration)
		{
			// The quadrature gets a tenth of the tolerance so that its own error does not decide
			// the test.
			const double error = arcLength(i, m_knots[i], t, 0.1 * tolerance) - distance;
			if (!(std::abs(error) > tolerance))
				return t;
			(error > 0 ? hi : lo) = t;
			const double v = speed(i, t);
			// At zero speed the Newton step is undefined; `lo` fails the bracket check below and
			// forces bisection.
			double next = v > 0 ? t - error / v : lo;
			if (!(next > lo && next < hi))
				next = 0.5 * (lo + hi);
			// Stops when a step no longer moves t or the bracket has shrunk to a few ulps of `hi`.
			if (next == t || hi - lo <= 4 * std::numeric_limits<double>::epsilon() * std::abs(hi))
				return next;
			t = next;
		}
		return t;
	}

	std::vector<Eigen::Vector3d> Spline::getUniformSamples(int count, double tolerance) const
	{
		std::vector<Eigen::Vector3d> samples;
		if (count <= 0 || m_points.empty())
			return samples;
		samples.reserve(static_cast<size_t>(count));
		if (count == 1 || m_knots.size() < 2)
		{
			// One sample, or one distinct point, gives `count` copies of the first point.
			samples.assign(static_cast<size_t>(count), m_points.front());
			return samples;
		}
		// The arc-length budget: half for the interval lengths (whose errors add up along the
		// curve), half for placing each sample inside its interval.
		tolerance = std::max(tolerance, 1e-15 * m_knots.back());
		const std::vector<double> lengths = intervalLengths(0.5 * tolerance);
		std::vector<double> cumulative(lengths.size() + 1, 0.0);
		for (size_t i = 0; i < lengths.size(); ++i)
			cumulative[i + 1] = cumulative[i] + lengths[i];
		const double total = cumulative.back();

		samples.push_back(m_points.front());
		for (int k = 1; k + 1 < count; ++k)
		{
			// E.g. total 10 and count 5 give interior targets 2.5, 5 and 7.5.
			const double target = total * k / (count - 1);
			const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
			// The interval holding the target, clamped to the last one so that a target equal to
			// the total length stays in range.
			const size_t i = std::min(static_cast<size_t>(std::max<ptrdiff_t>(it - cumulative.begin() - 1, 0)), lengths.size() - 1);
			const double t = parameterAt(i, target - cumulative[i], lengths[i], 0.5 * tolerance);
			samples.push_back(evaluate(t));
		}
		samples.push_back(m_points.back());
		return samples;
	}
}
