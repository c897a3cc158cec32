#include "ScanConversionRows.h"

#include "Messages.h"
#include "ToolError.h"

#include "bmode/ScanConversionBound.h"

#include <fmt/format.h>

#include <algorithm>

namespace Velquari::Tool
{
	namespace
	{
		/// Rows no beamformed frame has more of (the largest OpenGL image side anywhere).
		constexpr int kMostRows = 65536;

		/// Whether scan conversion takes the frame of `geometry` beamformed into `rows` rows.
		bool takes(const FrameGeometry& geometry, int rows, int lateralPixels, int decimation)
		{
			const double spacing = geometry.depth() / (rows - 1);
			const FrameGeometry::Bounds bounds = geometry.bounds();
			const int width = US::scanConvertedPixels(bounds.width(), spacing);
			const int height = US::scanConvertedPixels(bounds.height(), spacing);
			if (width < 0 || height < 0)
				return false;
			// Envelope detection keeps rows 0, n, 2n, ...
			const double keptRows = (rows - 1) / decimation + 1;
			return US::withinOutputBound(double(width) * height, double(lateralPixels) * keptRows);
		}
	}

	std::optional<int> mostScanConvertibleRows(const FrameGeometry& geometry, int lateralPixels, int decimation)
	{
		if (geometry.imgDesc().isValid() || lateralPixels < 1 || decimation < 1)
			return std::nullopt;
		// Cheap, and right however the rounding of the sizes falls: the first refused count bounds them.
		for (int rows = 2; rows <= kMostRows; ++rows)
			if (!takes(geometry, rows, lateralPixels, decimation))
				return rows - 1;
		return std::nullopt;
	}

	void checkScanConvertibleRows(std::optional<int> rows, const US::AcquisitionSequence& sequence, int lateralPixels,
	                              int decimation)
	{
		if (!rows)
			return;
		std::optional<int> most;
		for (const US::FrameAcquisition& acquisition : sequence.frameAcquisitions())
			if (const FrameGeometry* geometry = acquisition.frameGeometry().frameGeometry())
				if (const std::optional<int> itsMost = mostScanConvertibleRows(*geometry, lateralPixels, decimation))
					most = std::min(most.value_or(*itsMost), *itsMost);
		if (most && *rows > *most)
			throw ToolError(BadArguments, fmt::format(Messages::rowsBeyondScanConversion, *rows,
			                                          US::kMaxOutputPixelsPerInputPixel, *most));
	}
}
