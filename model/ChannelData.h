#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>

namespace Velquari::US
{
	/// Whether the list holds a `FrameAcquisition` (exactly that type, not a derived one).
	bool isChannelData(const DataComponentList& components);
	/// Whether the set is channel data (modality 4) and frame `frameIndex` (-1: the selection's
	/// focus) or, failing that, the set carries a `FrameAcquisition`. False for a frame index
	/// outside the set.
	bool isChannelData(const SharedImageSet& set, int frameIndex);

	/// The list's `FrameAcquisition`; establish `isChannelData` first (std::invalid_argument
	/// when there is none).
	const FrameAcquisition& getFrameAcquisition(const DataComponentList& components);
	/// The frame's own `FrameAcquisition`, else the set's; establish `isChannelData` first
	/// (std::out_of_range for a frame outside the set, std::invalid_argument when neither has one).
	const FrameAcquisition& getFrameAcquisition(const SharedImageSet& set, int frameIndex);

	/// A copy of channel data rearranged from layout `from` to layout `to`; samples are copied
	/// unchanged (half floats as raw 16-bit words). Returns null, with an error logged in
	/// "ChannelData", for an unknown pixel type or a layout that is no permutation of the axes.
	std::unique_ptr<MemImage> permuteChannelData(const MemImage& image, const ChannelDataLayout& from,
	                                             const ChannelDataLayout& to);
}
