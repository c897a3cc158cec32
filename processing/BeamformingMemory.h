#pragma once

#include "model/BeamformingRois.h"

#include <velquari/Lib/ImageDescriptor.h>

#include <cstdint>
#include <string>

namespace Velquari::US
{
	/// Bytes of working memory that beamforming one image into `output` (the pre-scan descriptor)
	/// takes: the output on the device and its host copy and, when `newMap`, the sampling-position
	/// map of `rois` built for it (two floats per pixel and region; a polygon map also takes the GL
	/// positions of one slice and their read-back). Saturates instead of wrapping.
	std::uint64_t beamformingWorkingMemory(const ImageDescriptor& output, const BeamformingRois* rois, bool newMap);

	/// Why beamforming into `output` cannot run now: its working memory is more than is available
	/// (see `workingMemoryRefusal`). `outputSize` is the parameter's value, which the message names.
	/// Empty when it fits.
	std::string beamformingMemoryRefusal(const ImageDescriptor& output, const BeamformingRois* rois, bool newMap,
	                                     int outputSizeX, int outputSizeY);
}
