#pragma once

#include <velquari/US/FrameGeometry.h>

namespace Velquari
{
	/// A fan from a convex array of radius R: apex (0, -R), theta = (2u - 1) * openingAngle,
	/// rho = R + v * depth, point = apex + rho * (sin theta, cos theta).
	/// Packed parameters: (R mm, openingAngle rad, depth mm, 0). Bounds: the corners and the points
	/// of both arcs at multiples of 90 degrees.
	class FrameGeometryConvex : public FrameGeometry
	{
	public:
		FrameGeometryConvex(double shortRadiusMm = 0, double openingAngleDeg = 0, double depthMm = 0);

		Type type() const override { return Type::Convex; }
		std::unique_ptr<FrameGeometry> clone() const override;
		double depth() const override { return m_depth; }
		void setDepth(double depthMm) override { m_depth = depthMm; }
		Bounds bounds() const override;
		std::array<double, 4> packedParameters() const override;

		double shortRadius() const { return m_shortRadius; }
		double openingAngle() const { return m_openingAngle; }
		/// Centre of the array's arc, (0, -R).
		Eigen::Vector2d apex() const { return {0.0, -m_shortRadius}; }

	protected:
		void configureOwn(const Properties& p) override;
		void configurationOwn(Properties& p) const override;
		std::array<double, 4> ownParameters() const override;

	private:
		double m_shortRadius;
		double m_openingAngle;
		double m_depth;
	};
}
