#include "processing/BeamformingMemory.h"

#include "processing/WorkingMemory.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kTask = "Beamforming into {} x {} x {} pixels";
		constexpr const char* kRemedy = "choose a smaller \"outputSize\" (now {} x {})";
		/// Two floats per map pixel.
		constexpr std::uint64_t kMapPixelBytes = 8;

		bool isPolygonMap(const BeamformingRois& rois) { return rois.size() > 0 && rois.roi(0).points.size() != 2; }
	}

	std::uint64_t beamformingWorkingMemory(const ImageDescriptor& output, const BeamformingRois* rois, bool newMap)
	{
		const std::uint64_t plane = saturatingProduct(std::uint64_t(std::max(output.width, 0)),
		                                              std::uint64_t(std::max(output.height, 0)));
		const std::uint64_t sample = std::uint64_t(std::max(output.channels, 0)) * std::uint64_t(pixelTypeSize(output.pixelType));
		// The device buffer and the host copy made of it when the result is read.
		std::uint64_t bytes = saturatingProduct(saturatingProduct(plane, std::uint64_t(std::max(output.slices, 0))),
		                                        2 * sample);
		if (newMap && rois && rois->size() > 0)
		{
			// A line map has one column per region; a polygon map a slice per region, made from the GL
			// positions of one slice and their read-back.
			const bool polygon = isPolygonMap(*rois);
			const std::uint64_t mapPlane = polygon ? plane : std::uint64_t(std::max(output.height, 0)) * std::uint64_t(rois->size());
			const std::uint64_t slices = polygon ? std::uint64_t(rois->size()) + 2 : 1;
			const std::uint64_t map = saturatingProduct(saturatingProduct(mapPlane, slices), kMapPixelBytes);
			bytes = saturatingSum(bytes, map);
		}
		return bytes;
	}

	std::string beamformingMemoryRefusal(const ImageDescriptor& output, const BeamformingRois* rois, bool newMap,
	                                     int outputSizeX, int outputSizeY)
	{
		return workingMemoryRefusal(beamformingWorkingMemory(output, rois, newMap),
		                            fmt::format(kTask, output.width, output.height, output.slices),
		                            fmt::format(kRemedy, outputSizeX, outputSizeY));
	}
}
