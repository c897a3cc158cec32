/*
 * Describes a sector probe frame: an opening angle in degrees, short and long radii in
 * millimetres, and a bottom curvature c that blends the bottom edge between an arc and a
 * tangent-shaped line. bounds adds the angles where the curved bottom reaches a lateral extreme to
 * the top's quarter turns. Parameters are packed in radians for the shared transform and kept in
 * stored units elsewhere.
 */
#include <velquari/US/FrameGeometrySector.h>

#include <velquari/Core/Properties.h>

#include "FrameGeometryDetail.h"

#include <cmath>

namespace Velquari
{
	namespace
	{
		constexpr const char* kOpeningAngle = "openingAngle";
		constexpr const char* kShortRadius = "shortRadius";
		constexpr const char* kLongRadius = "longRadius";
		constexpr const char* kBottomCurvature = "bottomCurvature";
	}

	FrameGeometrySector::FrameGeometrySector(double openingAngleDeg, double shortRadiusMm, double longRadiusMm,
	                                         double bottomCurvature)
	    : m_openingAngle(openingAngleDeg), m_shortRadius(shortRadiusMm), m_longRadius(longRadiusMm),
	      m_bottomCurvature(bottomCurvature)
	{
	}

	std::unique_ptr<FrameGeometry> FrameGeometrySector::clone() const
	{
		return std::make_unique<FrameGeometrySector>(*this);
	}

	FrameGeometry::Bounds FrameGeometrySector::bounds() const
	{
		const double opening = detail::radians(m_openingAngle);
		std::vector<double> top;
		detail::appendQuarterTurns(top, 0, opening);
		// Bottom relative to the apex: R_long (c sin t + (1 - c) tan t, c cos t + 1 - c). Its depth is
		// extreme at multiples of 180 degrees; its lateral derivative c cos t + (1 - c) / cos^2 t
		// vanishes where cos^3 t = (c - 1) / c (at 90 degrees for c = 1).
		std::vector<double> bottom = top;
		const double c = m_bottomCurvature;
		// c = 0 would divide by zero below; with c = 0 the lateral term is R_long tan t, which
		// rises steadily, so the top's angles are enough.
		if (c != 0)
		{
			// Example: c = 2 gives the cube root of 0.5, about 0.794, and acos gives about 37.5
			// degrees; c = 1 gives exactly 90 degrees; c = 0.25 gives the cube root of -3, about
			// -1.44, so there is no extra extreme.
			const double cosine = std::cbrt((c - 1) / c);
			if (std::abs(cosine) <= 1)
				for (double theta : {std::acos(cosine), -std::acos(cosine)})
					if (std::abs(theta) <= std::abs(opening))
						bottom.push_back(theta);
		}
		return detail::fanBounds(*this, opening, top, bottom);
	}

	std::array<double, 4> FrameGeometrySector::packedParameters() const
	{
		return {m_shortRadius, detail::radians(m_openingAngle), m_longRadius, m_bottomCurvature};
	}

	void FrameGeometrySector::configureOwn(const Properties& p)
	{
		p.param(kOpeningAngle, m_openingAngle);
		p.param(kShortRadius, m_shortRadius);
		p.param(kLongRadius, m_longRadius);
		p.param(kBottomCurvature, m_bottomCurvature);
	}

	void FrameGeometrySector::configurationOwn(Properties& p) const
	{
		p.setParam(kOpeningAngle, m_openingAngle);
		p.setParam(kShortRadius, m_shortRadius);
		p.setParam(kLongRadius, m_longRadius);
		p.setParam(kBottomCurvature, m_bottomCurvature);
	}

	std::array<double, 4> FrameGeometrySector::ownParameters() const
	{
		// The opening angle comes first, unlike the packed order; isSimilar compares slot by slot
		// between two objects of the same type, so only consistency matters.
		return {m_openingAngle, m_shortRadius, m_longRadius, m_bottomCurvature};
	}
}
