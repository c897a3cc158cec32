#pragma once

#include <velquari/US/FrameGeometry.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <memory>
#include <utility>

namespace Velquari
{
	class SharedImage;
}

namespace Velquari::US
{
	/// Largest extent (pixels) of a scan-converted image sized from the pre-scan spacing.
	inline constexpr int kMaxScanConvertedExtent = 65536;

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
	/// A spacing that is not positive and finite, or bounds that would need more than
	/// `kMaxScanConvertedExtent` pixels on an axis, give (null, null) with an error logged under
	/// "ScanConversionUltrafastImaging".
	std::pair<std::unique_ptr<FrameGeometry>, std::unique_ptr<UltrasoundMetadata>> computeOutputGeometry(
	    const SharedImage& image, const FrameGeometry& geometry, const UltrasoundMetadata& metadata);
}
