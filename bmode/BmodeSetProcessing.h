#pragma once

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/SharedImageSet.h>

namespace Velquari::US
{
	/// What the B-mode algorithms (envelope detection, log compression) share around their own
	/// `processImage`.
	namespace BmodeSetProcessing
	{
		/// For a list of exactly one item: when it is the only image stream and of kind 5 or 6 (images
		/// or volumes), the host's executor running the algorithm registered under `displayName`; else,
		/// for exactly one image set of modality 4 and kind 1 to 4 that passes `accepts`, `create(set)`.
		/// Stored in `*out` unless `out` is null; returns whether the data is compatible.
		bool createCompatible(const DataList& data, Algorithm** out, const char* displayName,
		                      bool (*accepts)(const SharedImageSet& set),
		                      Algorithm* (*create)(const SharedImageSet* set));

		/// `components` with the first frame geometry's valid image descriptors (image and pre-scan)
		/// given `pixelType` and `channels`; the other components are copied unchanged.
		DataComponentList setFrameGeometryPixelType(const DataComponentList& components, int pixelType, int channels);
	}
}
