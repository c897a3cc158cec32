#pragma once

#include <algorithm>
#include <cmath>

// Header only: the host tool sizes its stream's rows by the same bound the scan conversion checks.
namespace Velquari::US
{
	/// Largest extent (pixels) of a scan-converted image sized from the pre-scan spacing.
	inline constexpr int kMaxScanConvertedExtent = 65536;
	/// Largest number of scan-converted pixels per input pixel. A decimated sector frame spreads
	/// one pre-scan sample over some tens of output pixels; far more means a geometry that does not
	/// describe its data, and would let a small file claim gigabytes.
	inline constexpr double kMaxOutputPixelsPerInputPixel = 256;
	/// Output images up to this many pixels are accepted whatever the input's size (a single
	/// beamformed line, for instance).
	inline constexpr double kMinOutputPixelBound = 1 << 16;

	/// Pixels of an extent of `mm` at spacing `spacing` (mm) in an image sized from the pre-scan
	/// spacing: ceil(mm / spacing); -1 when that is no finite count within `kMaxScanConvertedExtent`.
	inline int scanConvertedPixels(double mm, double spacing)
	{
		const double pixels = std::ceil(mm / spacing);
		return std::isfinite(pixels) && pixels >= 0 && pixels <= kMaxScanConvertedExtent ? int(pixels) : -1;
	}

	/// Whether an output image of `outputPixels` may be made from an image of `inputPixels`.
	inline bool withinOutputBound(double outputPixels, double inputPixels)
	{
		return outputPixels <= std::max(kMinOutputPixelBound, kMaxOutputPixelsPerInputPixel * inputPixels);
	}
}
