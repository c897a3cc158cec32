#pragma once

#include "model/FrameAcquisition.h"

#include <velquari/Lib/MemImage.h>

#include <memory>

namespace Velquari::US::GPU
{
	/// Messages of `makeChannelTable` (thrown as std::runtime_error).
	extern const char* const kAcquisitionsDoNotMatch;
	extern const char* const kEmptyInputAcquisition;
	extern const char* const kInconsistentReceiveChannels;

	/// The channel table of a remapping between two descriptions of one acquisition that differ
	/// only in their element-to-channel mappings: int32, extents (n, events, 1) with n the receive
	/// aperture size of the output's first event. Cell (c, k) holds the input channel whose samples
	/// go to output channel c in event k, or -1 where no aperture position of event k maps to c.
	///
	/// Throws std::runtime_error when the two do not describe the same acquisition (transducer,
	/// event count, transmits, receive apertures, sampling and times, compared exactly), for no
	/// events, for receive apertures of different sizes, and, as the table could not be filled
	/// without writing or reading outside it, for an empty aperture, a mapping shorter than its
	/// aperture and an output channel outside 0 .. n - 1. Negative input channels are kept: the
	/// kernel yields 0 for them.
	std::unique_ptr<TypedImage<std::int32_t>> makeChannelTable(const FrameAcquisition& input,
	                                                           const FrameAcquisition& output);
}
