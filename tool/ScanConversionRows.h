#pragma once

#include "model/AcquisitionSequence.h"

#include <velquari/US/FrameGeometry.h>

#include <optional>

namespace Velquari::Tool
{
	/// The most beamformed rows whose frames of `geometry` the live chain's scan conversion takes,
	/// for beamformed frames `lateralPixels` wide of which envelope detection keeps every
	/// `decimation`-th row. The beamformer spaces its rows depth / (rows - 1) apart, and scan
	/// conversion makes its pixels that fine over the frame's bounds and takes at most
	/// `US::kMaxOutputPixelsPerInputPixel` of them per pixel it is given: every count of rows from 2
	/// up to the result is taken, one more is not. Nothing when rows up to 65536 are all taken, or
	/// when the geometry sets the output image itself (the rows do not size it then).
	std::optional<int> mostScanConvertibleRows(const FrameGeometry& geometry, int lateralPixels, int decimation);

	/// Throws ToolError(BadArguments) when `rows` (given) are more than the chain's scan conversion
	/// takes for a frame of `sequence` (`mostScanConvertibleRows`), saying how many it takes.
	void checkScanConvertibleRows(std::optional<int> rows, const US::AcquisitionSequence& sequence, int lateralPixels,
	                              int decimation);
}
