#pragma once

#include "bmode/ScanConversionBound.h"

#include <velquari/US/FrameGeometry.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <utility>

namespace Velquari
{
	class SharedImage;
}

namespace Velquari::US
{
	/// Pre-scan pixels per pixel of `image` in x and y: (1, 1) for the pre-scan image itself, the
	/// ratio of the spacings for a decimation of it (which keeps pre-scan pixels 0, n, 2n, ...:
	/// floor((N - 1) / n) + 1 of N). Nothing (logged under "ScanConversionUltrafastImaging") when
	/// `image` is neither: its frame geometry does not describe it.
	std::optional<Eigen::Vector2d> inputPixelPitch(const ImageDescriptor& image, const ImageDescriptor& prescan);

	/// The geometry and metadata of `image` once scan-converted (forward) or, for metadata marked
	/// scan-converted, once brought back to pre-scan (inverse), as new objects; `geometry` and
	/// `metadata` are not changed.
	///
	/// Forward: the metadata copy is marked scan-converted; a missing pre-scan descriptor becomes
	/// the image's. Without an image descriptor the output image is sized from the pre-scan y
	/// spacing s over the frame's bounds (ceil(width / s) x ceil(height / s) pixels of spacing
	/// (s, s, 1), the pre-scan slices) and the frame is centred on it through the offset;
	/// otherwise a geometry outside image coordinates is converted into them. Inverse: the mark is
	/// cleared and a missing image descriptor becomes the image's.
	///
	/// A spacing that is not positive and finite, bounds that would need more than
	/// `kMaxScanConvertedExtent` pixels on an axis, a pre-scan descriptor that does not describe
	/// `image` (`inputPixelPitch`), or an output image of more than `kMaxOutputPixelsPerInputPixel`
	/// times the image's pixels (and more than `kMinOutputPixelBound`), give (null, null) with an
	/// error logged under "ScanConversionUltrafastImaging".
	std::pair<std::unique_ptr<FrameGeometry>, std::unique_ptr<UltrasoundMetadata>> computeOutputGeometry(
	    const SharedImage& image, const FrameGeometry& geometry, const UltrasoundMetadata& metadata);
}
