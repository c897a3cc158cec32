#pragma once

#include <Eigen/Core>

#include <vector>

namespace Velquari::Geometry
{
	/// A closed 2-D polygon (millimetres). Two vertices describe a segment.
	class Polygon2D
	{
	public:
		Polygon2D() = default;
		explicit Polygon2D(std::vector<Eigen::Vector2d> points) : points(std::move(points)) {}

		/// Same vertex count and the same vertex cycle (any starting vertex, same direction),
		/// each vertex within `tolerance` (Euclidean, mm). Two empty polygons are equivalent;
		/// a NaN coordinate matches nothing.
		bool isEquivalent(const Polygon2D& other, double tolerance = 1e-9) const;

		/// Whether `point` lies inside or on the boundary (even-odd rule; boundary points within
		/// 1e-9 mm count as inside). Polygons with fewer than three vertices include only
		/// points on their segment or vertex; an empty polygon includes nothing, and a NaN or
		/// infinite point is never included.
		bool includesPoint(const Eigen::Vector2d& point) const;

		std::vector<Eigen::Vector2d> points;
	};
}
