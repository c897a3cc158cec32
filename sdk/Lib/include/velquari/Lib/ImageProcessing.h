#pragma once

#include <velquari/Lib/MemImage.h>

#include <Eigen/Core>

#include <memory>

namespace Velquari::ImageProcessing
{
	/// How `createPadded` fills the added pixels.
	enum class PaddingMode : int
	{
		/// Zeros (stored value 0).
		Zero = 0
	};

	/// A new image of `image`'s pixel type, channels and spacing, `before` pixels larger at the start
	/// and `after` pixels larger at the end of each axis (x, y, z), holding `image` at offset
	/// `before`. Throws std::invalid_argument for negative paddings, an unknown mode or a result
	/// beyond int extents.
	std::unique_ptr<MemImage> createPadded(const MemImage& image, PaddingMode mode, const Eigen::Vector3i& before,
	                                       const Eigen::Vector3i& after);

	/// A new image holding the pixels of `image` from `origin` on, `size` pixels along each axis,
	/// with the same pixel type, channels and spacing. Throws std::invalid_argument when the region
	/// is empty or reaches outside the image.
	std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& origin,
	                                        const Eigen::Vector3i& size);
}
