#pragma once

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FrameGeometry.h>

#include <Eigen/Core>

#include <cmath>
#include <cstdint>

namespace Velquari::Tool::Testing
{
	/// Probe-frame position (mm; lateral, depth) of the brightest pixel of an 8-bit scan-converted
	/// image among those whose centre (x, y) satisfies `consider(x, y)`; its grey level in
	/// `grey` (-1 when none is considered). Pixel (i, j) of a W x H image of spacing s is centred
	/// at ((i + 0.5 - W / 2) s, (j + 0.5 - H / 2) s) in image coordinates, which hold the probe
	/// frame shifted by the geometry's offset.
	template <class Consider>
	Eigen::Vector2d brightestPixel(const SharedImage& image, const FrameGeometry& geometry, Consider consider, int& grey)
	{
		const auto& typed = dynamic_cast<const TypedImage<std::uint8_t>&>(image.mem());
		const ImageDescriptor& d = typed.descriptor();
		const double sx = d.spacing.x(), sy = d.spacing.y();
		const double ox = geometry.offset().x(), oy = geometry.offset().y();
		Eigen::Vector2d best(std::nan(""), std::nan(""));
		grey = -1;
		for (int j = 0; j < d.height; ++j)
			for (int i = 0; i < d.width; ++i)
			{
				const double x = (i + 0.5 - d.width / 2.0) * sx - ox, y = (j + 0.5 - d.height / 2.0) * sy - oy;
				if (consider(x, y) && typed.at(i, j) > grey)
				{
					grey = typed.at(i, j);
					best = Eigen::Vector2d(x, y);
				}
			}
		return best;
	}

	/// The brightest pixel within `radius` mm of `around`.
	inline Eigen::Vector2d brightestNear(const SharedImage& image, const FrameGeometry& geometry,
	                                     const Eigen::Vector2d& around, double radius, int& grey)
	{
		return brightestPixel(
		    image, geometry, [&](double x, double y) { return std::hypot(x - around.x(), y - around.y()) <= radius; },
		    grey);
	}
}
