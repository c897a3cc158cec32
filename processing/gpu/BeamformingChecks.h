#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "processing/gpu/Workmode.h"

#include <velquari/Lib/ImageDescriptor.h>

#include <cstdint>
#include <string>

namespace Velquari::US::GPU
{
	/// Logged (level 4, empty category) for channel data of another pixel type than int16 or
	/// float, or of more than two channels.
	extern const char* const kUnsupportedBeamformingInput;

	/// Whether channel data of `descriptor` has a sample type the beamformer has a kernel for.
	bool isSupportedBeamformingInput(const ImageDescriptor& descriptor);

	/// What the kernel would read of an acquisition beyond its own arrays.
	struct AcquisitionReach
	{
		/// Why the acquisition cannot be beamformed, or empty: a non-empty receive aperture outside
		/// the transducer's elements, a mapping shorter than its aperture or a negative channel.
		std::string problem;
		/// Channels that channel data must hold: the largest mapped channel + 1.
		std::int64_t channelsNeeded = 0;
	};
	AcquisitionReach inspectAcquisition(const FrameAcquisition& acquisition);

	/// The shapes of one beamforming request.
	struct BeamformingShapes
	{
		ImageDescriptor channelData;
		ChannelDataLayout layout;
		ImageDescriptor output;
		ImageDescriptor samplingMap;
		Workmode workmode = Workmode::CompoundEvents;
		int numEvents = 0;
		std::int64_t channelsNeeded = 0;
	};

	/// Why the request cannot be launched without reading or writing outside its images, or
	/// empty: a layout that is no permutation of the axes, channel data whose events or
	/// channels do not match the acquisition, an output of another sample type than the input,
	/// of height below 2 or of a width or slice count that does not fit the work mode, and a map
	/// that is not 2 float channels of the output's size with 1 slice or one per event.
	std::string checkBeamformingShapes(const BeamformingShapes& shapes);
}
