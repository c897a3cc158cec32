#pragma once

#include <Eigen/Core>

#include <vector>

namespace Velquari
{
	/// An interpolating curve through a list of 3-D points: a natural cubic spline per
	/// coordinate over the cumulative chord length. Collinear, evenly spaced points give
	/// the straight segment; points on a circular arc give the arc within a tiny error.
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

		/// The curve at chord parameter t in [0, total chord length].
		Eigen::Vector3d evaluate(double t) const;

	private:
		std::vector<Eigen::Vector3d> m_points;
		std::vector<double> m_knots;  // cumulative chord length
		std::vector<Eigen::Vector3d> m_secondDerivatives;
	};
}
