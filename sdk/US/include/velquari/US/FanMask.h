#pragma once

#include <velquari/Lib/Mask.h>
#include <velquari/US/FrameGeometry.h>

#include <memory>

namespace Velquari
{
	/// Masks the pixels of a scan-converted image that lie off its frame: pixel (x, y, z) of the
	/// geometry's image descriptor is valid when its centre, in image coordinates (the image
	/// centred on the origin, see `ImageDescriptor::textureToImageMatrix`), maps to a frame point
	/// within [0, 1]^2. The same test the scan-conversion shader makes, in double precision.
	///
	/// Its GL form makes the test in single precision, with the geometry and the pixel grid as
	/// constants of the function text; pixels whose centre lies within about 1e-5 mm of the
	/// frame's edge may differ between the two forms.
	class FanMask : public Mask, public GlMask
	{
	public:
		/// A copy of `geometry`, whose image descriptor gives the pixel grid.
		explicit FanMask(const FrameGeometry& geometry);

		const FrameGeometry& geometry() const { return *m_geometry; }

		/// 255 on the frame, 0 off it and outside the image; the samples are not read.
		std::uint8_t maskValue(int x, int y, int z, const void* pixel) const override;
		using Mask::maskValue;

		const GlMask* glMask() const override { return this; }
		/// Defines `float <name>(ivec3 position, vec4 values)` (255.0 on the frame, 0.0 off it and
		/// outside the image), together with the frame-geometry transforms it needs (guarded, so
		/// that several masks and a geometry's transform can share one program).
		std::string glslFunction(const std::string& name) const override;

	private:
		std::unique_ptr<FrameGeometry> m_geometry;
		Eigen::Matrix4d m_textureToImage;
	};
}
