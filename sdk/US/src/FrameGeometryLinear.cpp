/*
 * Describes a linear probe frame of a given width and depth in millimetres, optionally slanted by
 * a steering angle in degrees. The angle is packed in radians for the shared transform and kept in
 * degrees for isSimilar and serialisation. Its bounds need only the four mapped corners.
 */
#include <velquari/US/FrameGeometryLinear.h>

#include <velquari/Core/Properties.h>

#include "FrameGeometryDetail.h"

namespace Velquari
{
	namespace
	{
		constexpr const char* kWidth = "width";
		constexpr const char* kDepth = "depth";
		constexpr const char* kSteeringAngle = "steeringAngle";
	}

	FrameGeometryLinear::FrameGeometryLinear(double widthMm, double depthMm, double steeringAngleDeg)
	    : m_width(widthMm), m_depth(depthMm), m_steeringAngle(steeringAngleDeg)
	{
	}

	std::unique_ptr<FrameGeometry> FrameGeometryLinear::clone() const
	{
		return std::make_unique<FrameGeometryLinear>(*this);
	}

	// An opening of 0 makes fanBounds skip all edge angles, so only the four mapped corners span
	// the box.
	FrameGeometry::Bounds FrameGeometryLinear::bounds() const
	{
		// A parallelogram: the corners are the extremes.
		return detail::fanBounds(*this, 0, {}, {});
	}

	std::array<double, 4> FrameGeometryLinear::packedParameters() const
	{
		// Width and depth in millimetres, steering in radians; the last slot is always 0.
		return {m_width, m_depth, detail::radians(m_steeringAngle), 0};
	}

	void FrameGeometryLinear::configureOwn(const Properties& p)
	{
		p.param(kWidth, m_width);
		p.param(kDepth, m_depth);
		p.param(kSteeringAngle, m_steeringAngle);
	}

	void FrameGeometryLinear::configurationOwn(Properties& p) const
	{
		p.setParam(kWidth, m_width);
		p.setParam(kDepth, m_depth);
		p.setParam(kSteeringAngle, m_steeringAngle);
	}

	std::array<double, 4> FrameGeometryLinear::ownParameters() const
	{
		return {m_width, m_depth, m_steeringAngle, 0};
	}
}
