#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace Velquari
{
	/// An interpolating curve through a list of 3-D points: a natural cubic spline per
	/// coordinate over the cumulative chord length. Collinear, evenly spaced points give
	/// the straight segment; points on a circular arc give the arc within a tiny error
	/// (largest near the ends, where the natural end condition straightens the curve).
	/// A point equal to its predecessor is skipped; a single distinct point is a curve of
	/// length 0.
	class Spline
	{
	public:
		Spline() = default;
		explicit Spline(std::vector<Eigen::Vector3d> points);

		const std::vector<Eigen::Vector3d>& points() const { return m_points; }

		/// Arc length of the curve (mm), integrated to `tolerance`.
		double length(double tolerance = 1e-10) const;

		/// `count` points equally spaced by arc length from the first to the last control
		/// point (inclusive); `tolerance` bounds the arc-length error. One point gives the
		/// first control point; no control point gives an empty list.
		std::vector<Eigen::Vector3d> getUniformSamples(int count, double tolerance = 1e-10) const;

		/// The curve at chord parameter t in [0, total chord length] (mm); t outside is
		/// clamped. NaN when there is no control point or t is NaN.
		Eigen::Vector3d evaluate(double t) const;

	private:
		std::size_t interval(double t) const;
		double speed(std::size_t interval, double t) const;
		double arcLength(std::size_t interval, double from, double to, double tolerance) const;
		std::vector<double> intervalLengths(double tolerance) const;
		double parameterAt(std::size_t interval, double distance, double intervalLength, double tolerance) const;

		std::vector<Eigen::Vector3d> m_points;
		std::vector<Eigen::Vector3d> m_values;  // m_points without repeats, one per knot
		std::vector<double> m_knots;            // cumulative chord length (mm)
		std::vector<Eigen::Vector3d> m_secondDerivatives;
	};
}
