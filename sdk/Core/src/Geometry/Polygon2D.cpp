#include <velquari/Core/Geometry/Polygon2D.h>

#include <algorithm>

namespace Velquari::Geometry
{
	namespace
	{
		// Points this close to an edge or vertex (mm) count as on the boundary.
		constexpr double boundaryTolerance = 1e-9;

		double distanceToSegment(const Eigen::Vector2d& p, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
		{
			const Eigen::Vector2d ab = b - a;
			const double lengthSquared = ab.squaredNorm();
			if (lengthSquared == 0)
				return (p - a).norm();
			const double t = std::clamp((p - a).dot(ab) / lengthSquared, 0.0, 1.0);
			return (p - (a + t * ab)).norm();
		}
	}

	bool Polygon2D::isEquivalent(const Polygon2D& other, double tolerance) const
	{
		const size_t n = points.size();
		if (other.points.size() != n)
			return false;
		if (n == 0)
			return true;
		for (size_t shift = 0; shift < n; ++shift)
		{
			bool match = true;
			for (size_t i = 0; i < n && match; ++i)
				match = (points[i] - other.points[(i + shift) % n]).norm() <= tolerance;
			if (match)
				return true;
		}
		return false;
	}

	bool Polygon2D::includesPoint(const Eigen::Vector2d& point) const
	{
		const size_t n = points.size();
		if (n == 0 || !point.allFinite())
			return false;
		if (n == 1)
			return (point - points[0]).norm() <= boundaryTolerance;
		// The boundary first: the crossing count is unreliable for points on an edge. A
		// two-vertex polygon is its segment (the closing edge is the same segment).
		for (size_t i = 0; i < n; ++i)
			if (distanceToSegment(point, points[i], points[(i + 1) % n]) <= boundaryTolerance)
				return true;
		if (n == 2)
			return false;
		// Even-odd rule: count the edges crossing the ray from the point towards +x. Each edge
		// is half-open in y so that a vertex on the ray is counted once.
		bool inside = false;
		for (size_t i = 0, j = n - 1; i < n; j = i++)
		{
			const Eigen::Vector2d& a = points[i];
			const Eigen::Vector2d& b = points[j];
			if ((a.y() > point.y()) != (b.y() > point.y()))
			{
				const double xCross = a.x() + (point.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
				if (point.x() < xCross)
					inside = !inside;
			}
		}
		return inside;
	}
}
