#pragma once

#include <velquari/US/FrameGeometry.h>

namespace Velquari
{
	/// A rectangle below the probe face, optionally sheared by a steering angle:
	/// x = (u - 0.5) * width + y * tan(steering), y = v * depth.
	/// Packed parameters: (width mm, depth mm, steering rad, 0). Bounds: the four corners.
	class FrameGeometryLinear : public FrameGeometry
	{
	public:
		FrameGeometryLinear(double widthMm = 0, double depthMm = 0, double steeringAngleDeg = 0);

		Type type() const override { return Type::Linear; }
		std::unique_ptr<FrameGeometry> clone() const override;
		double depth() const override { return m_depth; }
		void setDepth(double depthMm) override { m_depth = depthMm; }
		Bounds bounds() const override;
		std::array<double, 4> packedParameters() const override;

		double width() const { return m_width; }
		void setWidth(double widthMm) { m_width = widthMm; }
		double steeringAngle() const { return m_steeringAngle; }
		void setSteeringAngle(double degrees) { m_steeringAngle = degrees; }

	protected:
		void configureOwn(const Properties& p) override;
		void configurationOwn(Properties& p) const override;
		std::array<double, 4> ownParameters() const override;

	private:
		double m_width;
		double m_depth;
		double m_steeringAngle;
	};
}
