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
	class FanMask : public Mask
	{
	public:
		/// A copy of `geometry`, whose image descriptor gives the pixel grid.
		explicit FanMask(const FrameGeometry& geometry);

		const FrameGeometry& geometry() const { return *m_geometry; }

		/// 255 on the frame, 0 off it and outside the image; the samples are not read.
		std::uint8_t maskValue(int x, int y, int z, const void* pixel) const override;

	private:
		std::unique_ptr<FrameGeometry> m_geometry;
		Eigen::Matrix4d m_textureToImage;
	};
}
