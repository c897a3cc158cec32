/*
 * Describes a convex probe frame whose beams are steered: short radius and depth in millimetres,
 * opening and steering angles in degrees. The top edge is an arc about the apex. Because of the
 * steering, the bottom edge is a rotated arc, so bounds offsets the bottom's extreme angles by the
 * rotation gamma. Both angles are packed in radians for the shared transform and kept in degrees
 * for isSimilar and serialisation.
 */
#include <velquari/US/FrameGeometryConvexSteered.h>

#include <velquari/Core/Properties.h>

#include "FrameGeometryDetail.h"

#include <cmath>

namespace Velquari
{
	namespace
	{
		constexpr const char* kShortRadius = "shortRadius";
		constexpr const char* kOpeningAngle = "openingAngle";
		constexpr const char* kDepth = "depth";
		constexpr const char* kSteeringAngle = "steeringAngle";
	}

	FrameGeometryConvexSteered::FrameGeometryConvexSteered(double shortRadiusMm, double openingAngleDeg,
	                                                       double depthMm, double steeringAngleDeg)
	    : m_shortRadius(shortRadiusMm), m_openingAngle(openingAngleDeg), m_depth(depthMm),
	      m_steeringAngle(steeringAngleDeg)
	{
	}

	std::unique_ptr<FrameGeometry> FrameGeometryConvexSteered::clone() const
	{
		return std::make_unique<FrameGeometryConvexSteered>(*this);
	}

	FrameGeometry::Bounds FrameGeometryConvexSteered::bounds() const
	{
		const double opening = detail::radians(m_openingAngle);
		const double steering = detail::radians(m_steeringAngle);
		std::vector<double> top;
		// The top edge is an unsteered arc about the apex, so its extremes lie at the axis
		// directions.
		detail::appendQuarterTurns(top, 0, opening);
		// Bottom relative to the apex: R (sin t, cos t) + D (sin(t + s), cos(t + s))
		// = M (sin(t + gamma), cos(t + gamma)), so its extremes lie at t = -gamma + k * 90 degrees.
		const double gamma = std::atan2(m_depth * std::sin(steering), m_shortRadius + m_depth * std::cos(steering));
		std::vector<double> bottom;
		detail::appendQuarterTurns(bottom, -gamma, opening);
		return detail::fanBounds(*this, opening, top, bottom);
	}

	std::array<double, 4> FrameGeometryConvexSteered::packedParameters() const
	{
		// The slot order must match what the shared transform reads for this type code.
		return {m_shortRadius, detail::radians(m_openingAngle), m_depth, detail::radians(m_steeringAngle)};
	}

	void FrameGeometryConvexSteered::configureOwn(const Properties& p)
	{
		p.param(kShortRadius, m_shortRadius);
		p.param(kOpeningAngle, m_openingAngle);
		p.param(kDepth, m_depth);
		p.param(kSteeringAngle, m_steeringAngle);
	}

	void FrameGeometryConvexSteered::configurationOwn(Properties& p) const
	{
		p.setParam(kShortRadius, m_shortRadius);
		p.setParam(kOpeningAngle, m_openingAngle);
		p.setParam(kDepth, m_depth);
		p.setParam(kSteeringAngle, m_steeringAngle);
	}

	std::array<double, 4> FrameGeometryConvexSteered::ownParameters() const
	{
		// Kept in degrees, so isSimilar applies its tolerance to degrees and millimetres.
		return {m_shortRadius, m_openingAngle, m_depth, m_steeringAngle};
	}
}
