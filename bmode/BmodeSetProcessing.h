#pragma once

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>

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

		/// Runs `processor` on every image of `input` (with the image's own components) into a new set
		/// stored in `output`, with the progress task `taskName`; a failed image is logged under
		/// `category` as "Error while filtering image <i>of<count>". Returns the status.
		int processSet(const SharedImageSet* input, const SequentialImageProcessor& processor, Progress* progress,
		               const char* category, const char* taskName, std::unique_ptr<SharedImageSet>& output);

		/// The user-interface attributes of a "dynamicRange" parameter (dB, 5 to 100).
		void setDynamicRangeAttributes(Parameter<double>& dynamicRange);
		/// The attributes of a "referenceAmplitude" parameter: the positive finite values it takes
		/// in single precision, where the compression uses it.
		void setReferenceAmplitudeAttributes(Parameter<double>& referenceAmplitude);

		/// `components` with the first frame geometry's valid image descriptors (image and pre-scan)
		/// given the pixel type, channels and value mapping of `output`, the B-mode image made from
		/// them. Extents and spacing stay those of the beamformed frame: scan conversion reads a
		/// decimated envelope's rows against them, at the depths they were beamformed at. The other
		/// components are copied unchanged.
		DataComponentList setFrameGeometryPixelType(const DataComponentList& components, const ImageDescriptor& output);
	}
}
