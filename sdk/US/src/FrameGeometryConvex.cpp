/*
 * Describes a convex probe frame: a fan about an apex, set by a short radius and a depth in
 * millimetres and an opening angle in degrees. The packed parameters convert the angle to radians
 * for the shared transform. ownParameters keeps the stored degrees for isSimilar. configureOwn and
 * configurationOwn read and write the same three keys.
 */
#include <velquari/US/FrameGeometryConvex.h>

#include <velquari/Core/Properties.h>

#include "FrameGeometryDetail.h"

namespace Velquari
{
	namespace
	{
		constexpr const char* kShortRadius = "shortRadius";
		constexpr const char* kOpeningAngle = "openingAngle";
		constexpr const char* kDepth = "depth";
	}

	FrameGeometryConvex::FrameGeometryConvex(double shortRadiusMm, double openingAngleDeg, double depthMm)
	    : m_shortRadius(shortRadiusMm), m_openingAngle(openingAngleDeg), m_depth(depthMm)
	{
	}

	std::unique_ptr<FrameGeometry> FrameGeometryConvex::clone() const
	{
		return std::make_unique<FrameGeometryConvex>(*this);
	}

	FrameGeometry::Bounds FrameGeometryConvex::bounds() const
	{
		// Both edges are arcs about the apex: extremes at the axis directions.
		const double opening = detail::radians(m_openingAngle);
		std::vector<double> angles;
		// With an opening of 60 degrees (1.047 rad), only 0 is appended; from 90 degrees upward,
		// ±90 degrees join it.
		detail::appendQuarterTurns(angles, 0, opening);
		return detail::fanBounds(*this, opening, angles, angles);
	}

	std::array<double, 4> FrameGeometryConvex::packedParameters() const
	{
		// The last slot is always 0 for this type.
		return {m_shortRadius, detail::radians(m_openingAngle), m_depth, 0};
	}

	void FrameGeometryConvex::configureOwn(const Properties& p)
	{
		p.param(kShortRadius, m_shortRadius);
		p.param(kOpeningAngle, m_openingAngle);
		p.param(kDepth, m_depth);
	}

	void FrameGeometryConvex::configurationOwn(Properties& p) const
	{
		p.setParam(kShortRadius, m_shortRadius);
		p.setParam(kOpeningAngle, m_openingAngle);
		p.setParam(kDepth, m_depth);
	}

	std::array<double, 4> FrameGeometryConvex::ownParameters() const
	{
		return {m_shortRadius, m_openingAngle, m_depth, 0};
	}
}
