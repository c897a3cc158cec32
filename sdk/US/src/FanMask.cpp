#include <velquari/US/FanMask.h>

namespace Velquari
{
	FanMask::FanMask(const FrameGeometry& geometry)
	    : m_geometry(geometry.clone()), m_textureToImage(geometry.imgDesc().textureToImageMatrix())
	{
	}

	std::uint8_t FanMask::maskValue(int x, int y, int z, const void*) const
	{
		const ImageDescriptor& d = m_geometry->imgDesc();
		if (x < 0 || y < 0 || z < 0 || x >= d.width || y >= d.height || z >= d.slices)
			return 0;
		const Eigen::Vector4d texCoord((x + 0.5) / d.width, (y + 0.5) / d.height, (z + 0.5) / d.slices, 1.0);
		const Eigen::Vector4d p = m_textureToImage * texCoord;
		const Eigen::Vector2d uv = m_geometry->transformPoint(p.head<2>(), FrameGeometry::MmToNormalized);
		// Written so that NaN (a point the transform cannot map back) counts as off the frame.
		return uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1 ? 255 : 0;
	}
}
