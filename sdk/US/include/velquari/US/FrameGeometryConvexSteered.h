#pragma once

#include <velquari/US/FrameGeometry.h>

namespace Velquari
{
	/// Beams from a convex array of radius R, each steered by a fixed angle from its element
	/// normal: theta = (2u - 1) * openingAngle, origin O = apex + R (sin theta, cos theta),
	/// point = O + v * depth * (sin(theta + steering), cos(theta + steering)), apex (0, -R).
	/// Packed parameters: (R mm, openingAngle rad, depth mm, steering rad). Bounds: the corners and
	/// the extremes of the top arc and of the bottom curve, a sinusoid in theta whose extremes lie
	/// at theta = -gamma + k * 90 degrees, gamma = atan2(depth sin(steering), R + depth cos(steering)).
	class FrameGeometryConvexSteered : public FrameGeometry
	{
	public:
		FrameGeometryConvexSteered(double shortRadiusMm = 0, double openingAngleDeg = 0, double depthMm = 0,
		                           double steeringAngleDeg = 0);

		Type type() const override { return Type::ConvexSteered; }
		std::unique_ptr<FrameGeometry> clone() const override;
		double depth() const override { return m_depth; }
		void setDepth(double depthMm) override { m_depth = depthMm; }
		Bounds bounds() const override;
		std::array<double, 4> packedParameters() const override;

		double shortRadius() const { return m_shortRadius; }
		double openingAngle() const { return m_openingAngle; }
		double steeringAngle() const { return m_steeringAngle; }
		Eigen::Vector2d apex() const { return {0.0, -m_shortRadius}; }

	protected:
		void configureOwn(const Properties& p) override;
		void configurationOwn(Properties& p) const override;
		std::array<double, 4> ownParameters() const override;

	private:
		double m_shortRadius;
		double m_openingAngle;
		double m_depth;
		double m_steeringAngle;
	};
}
