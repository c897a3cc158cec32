#pragma once

#include <velquari/US/FrameGeometry.h>

#include <vector>

namespace Velquari::detail
{
	constexpr double kPi = 3.14159265358979323846;
	constexpr double radians(double degrees) { return degrees * (kPi / 180.0); }

	/// Appends the angles phase + k * 90 degrees (rad) that lie within [-|opening|, |opening|];
	/// phase must be finite and within a turn of 0.
	void appendQuarterTurns(std::vector<double>& angles, double phase, double opening);

	/// Bounding box of a frame given the beam angles (rad) at which its top edge (v = 0) and its
	/// bottom edge (v = 1) reach their lateral and axial extremes; the corners are always included.
	/// A frame whose sides are beams (straight in (u, v) = (const, t)) and whose interior is swept
	/// linearly in v has its extremes on these edges, so the box is exact.
	FrameGeometry::Bounds fanBounds(const FrameGeometry& geometry, double opening, const std::vector<double>& topAngles,
	                                const std::vector<double>& bottomAngles);

	/// Whether two parameters match within `tolerance`: equal (the same infinity), within the
	/// tolerance, or both NaN.
	bool withinTolerance(double a, double b, double tolerance);
}
