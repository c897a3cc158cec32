/*
 * Provides helpers shared by the frame geometry subclasses. appendQuarterTurns lists the beam
 * angles where a fan edge reaches an axis-aligned extreme. fanBounds turns those angles into a
 * bounding box through the geometry's own transform. withinTolerance is a NaN-aware comparison
 * used by isSimilar.
 */
#include "FrameGeometryDetail.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velquari::detail
{
	void appendQuarterTurns(std::vector<double>& angles, double phase, double opening)
	{
		// Beyond a full turn either way every direction is already in the fan.
		const double limit = std::min(std::abs(opening), 2 * kPi);
		// A NaN opening or a non-finite phase appends nothing, leaving only the corners to
		// fanBounds.
		if (std::isnan(limit) || !std::isfinite(phase))
			return;
		const double quarter = kPi / 2;
		// Range of k: phase 0 with an opening of 2 rad gives first = ceil(-1.27) = -1 and last =
		// floor(1.27) = 1, that is -90, 0 and 90 degrees.
		const int first = int(std::ceil((-limit - phase) / quarter));
		const int last = int(std::floor((limit - phase) / quarter));
		for (int k = first; k <= last; ++k)
		{
			const double angle = phase + k * quarter;
			// Rechecks each angle because ceil and floor can round to a k just past the limit.
			if (std::abs(angle) <= limit)
				angles.push_back(angle);
		}
	}

	FrameGeometry::Bounds fanBounds(const FrameGeometry& geometry, double opening, const std::vector<double>& topAngles,
	                                const std::vector<double>& bottomAngles)
	{
		std::vector<Eigen::Vector2d> uv = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
		// A fan of zero opening is a single beam: its corners are all there is.
		if (opening != 0)
		{
			// Inverse of the beam angle mapping: theta = -opening gives u = 0 and theta = +opening
			// gives u = 1.
			const auto u = [opening](double theta) { return (theta / opening + 1.0) * 0.5; };
			for (double theta : topAngles)
				uv.emplace_back(u(theta), 0.0);
			for (double theta : bottomAngles)
				uv.emplace_back(u(theta), 1.0);
		}

		FrameGeometry::Bounds box;
		// Starting from plus and minus infinity lets the first mapped point set both corners of
		// the box.
		box.min.setConstant(std::numeric_limits<double>::infinity());
		box.max.setConstant(-std::numeric_limits<double>::infinity());
		for (const auto& point : uv)
		{
			const Eigen::Vector2d p = geometry.transformPoint(point, FrameGeometry::NormalizedToMm);
			box.min = box.min.cwiseMin(p);
			box.max = box.max.cwiseMax(p);
		}
		return box;
	}

	bool withinTolerance(double a, double b, double tolerance)
	{
		// The a == b test catches equal infinities, whose difference is NaN.
		return a == b || std::abs(a - b) <= tolerance || (std::isnan(a) && std::isnan(b));
	}
}
