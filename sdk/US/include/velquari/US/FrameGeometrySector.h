#pragma once

#include <velquari/US/FrameGeometry.h>

namespace Velquari
{
	/// A sector from a virtual apex (0, -shortRadius): theta = (2u - 1) * openingAngle,
	/// rho = r + v * (bottom(theta) - r) with bottom(theta) = c * R_long + (1 - c) * R_long / cos(theta)
	/// (c = bottom curvature: 1 round, 0 flat), point = apex + rho * (sin theta, cos theta).
	/// Depth is longRadius - shortRadius.
	/// Packed parameters: (r mm, openingAngle rad, R_long mm, c). Bounds: the corners, the top arc
	/// and bottom curve at multiples of 90 degrees, and for c > 1 the bottom's lateral extremes at
	/// cos^3 theta = (c - 1) / c. A bottom with c != 1 is unbounded at 90 degrees: flat-bottomed
	/// sectors need opening angles below that.
	class FrameGeometrySector : public FrameGeometry
	{
	public:
		FrameGeometrySector(double openingAngleDeg = 0, double shortRadiusMm = 0, double longRadiusMm = 0,
		                    double bottomCurvature = 1);

		Type type() const override { return Type::Sector; }
		std::unique_ptr<FrameGeometry> clone() const override;
		double depth() const override { return m_longRadius - m_shortRadius; }
		/// Moves the long radius; the short radius stays.
		void setDepth(double depthMm) override { m_longRadius = m_shortRadius + depthMm; }
		Bounds bounds() const override;
		std::array<double, 4> packedParameters() const override;

		double openingAngle() const { return m_openingAngle; }
		double shortRadius() const { return m_shortRadius; }
		double longRadius() const { return m_longRadius; }
		double bottomCurvature() const { return m_bottomCurvature; }
		Eigen::Vector2d apex() const { return {0.0, -m_shortRadius}; }

	protected:
		void configureOwn(const Properties& p) override;
		void configurationOwn(Properties& p) const override;
		std::array<double, 4> ownParameters() const override;

	private:
		double m_openingAngle;
		double m_shortRadius;
		double m_longRadius;
		double m_bottomCurvature;
	};
}
