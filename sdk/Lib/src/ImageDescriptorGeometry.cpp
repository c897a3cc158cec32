/*
 * Validates image descriptors and maps texture coordinates into image space centred at the origin.
 */
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/PixelType.h>

namespace Velquari
{
	bool ImageDescriptor::isValid() const
	{
		return isKnownPixelType(pixelType) && channels >= 1 && width >= 1 && height >= 1 && slices >= 1;
	}

	Eigen::Matrix4d ImageDescriptor::textureToImageMatrix() const
	{
		const Eigen::Vector3d extent = dimensions().cast<double>().cwiseProduct(spacing);
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		matrix.topLeftCorner<3, 3>() = extent.asDiagonal();
		// Texture coordinates 0 to 1 map to minus half to plus half the extent: width 4 at spacing
		// 0.5 gives x from -1 to 1.
		matrix.topRightCorner<3, 1>() = -0.5 * extent;
		return matrix;
	}
}
