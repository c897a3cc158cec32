/*
 * Holds the plumbing that the B-mode algorithms share around their own per-image work.
 * createCompatible decides from a data list whether to hand back a stream executor or a new
 * algorithm on an image set. processSet runs a per-image processor over a whole set through
 * ChannelDataSetProcessing. setFrameGeometryPixelType gives the frame geometry the output's pixel
 * format. The attribute setters give parameters their user-interface ranges.
 */
#include "bmode/BmodeSetProcessing.h"

#include "processing/ChannelDataSetProcessing.h"

#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>
#include <velquari/US/FrameGeometryMetadata.h>

namespace Velquari::US::BmodeSetProcessing
{
	namespace
	{
		constexpr int kChannelDataModality = 4;
		constexpr int kImageStreamKind = 5;
		constexpr int kVolumeStreamKind = 6;
		// The run's message keeps its historical form, without blanks around "of".
		constexpr const char* kImageFailed = "Error while filtering image {}of{}";
		constexpr const char* kNoInput = "No input image set given";
	}

	int processSet(const SharedImageSet* input, const SequentialImageProcessor& processor, Progress* progress,
	               const char* category, const char* taskName, std::unique_ptr<SharedImageSet>& output)
	{
		// The run turns off copySetDescription and addSetComponents, which
		// ChannelDataSetProcessing reads; each image keeps the components its processor returns.
		ChannelDataSetProcessing::Run run{category, kNoInput, kImageFailed};
		run.taskName = taskName;
		run.copySetDescription = false;
		run.addSetComponents = false;
		return ChannelDataSetProcessing::processSet(input, processor, progress, run, output);
	}

	void setDynamicRangeAttributes(Parameter<double>& dynamicRange)
	{
		dynamicRange.setAttribute("suffix", "dB");
		dynamicRange.setAttribute("decimals", "1");
		dynamicRange.setAttribute("min", "5");
		dynamicRange.setAttribute("max", "100");
	}

	void setReferenceAmplitudeAttributes(Parameter<double>& referenceAmplitude)
	{
		// Both bounds lie inside the positive normal range of single precision (about 1.2e-38 to
		// 3.4e38), so the value stays finite and nonzero when it is converted to float.
		referenceAmplitude.setAttribute("min", "1e-37");
		referenceAmplitude.setAttribute("max", "1e38");
	}

	bool createCompatible(const DataList& data, Algorithm** out, const char* displayName,
	                      bool (*accepts)(const SharedImageSet& set), Algorithm* (*create)(const SharedImageSet* set))
	{
		// A list of two items is refused even when one of them would match on its own.
		if (data.size() != 1)
			return false;
		const std::vector<ImageStream*> streams = data.getImageStreams(0);
		// A single image stream is checked before any image set, so a stream of kind 5 or 6 wins
		// and `accepts` is never asked.
		if (streams.size() == 1 && (streams.front()->kind() == kImageStreamKind ||
		                            streams.front()->kind() == kVolumeStreamKind))
		{
			if (out)
				*out = StreamAlgorithmExecutor::forStream(*streams.front(), displayName).release();
			return true;
		}
		const std::vector<SharedImageSet*> sets = data.getImages(0, kChannelDataModality);
		// `accepts` is tested last, so it only sees the one set that already has the right
		// modality and a kind from 1 to 4.
		if (sets.size() != 1 || sets.front()->kind() < 1 || sets.front()->kind() > 4 || !accepts(*sets.front()))
			return false;
		if (out)
			*out = create(sets.front());
		return true;
	}

	DataComponentList setFrameGeometryPixelType(const DataComponentList& components, const ImageDescriptor& output)
	{
		// Works on a copy: the caller's list is never changed, and the copy comes back unchanged
		// when there is no geometry.
		DataComponentList result = components;
		FrameGeometryMetadata* metadata = result.findComponent<FrameGeometryMetadata>();
		if (!metadata || !metadata->frameGeometry())
			return result;
		// The geometry is cloned, edited and set back on the copied list's metadata.
		std::unique_ptr<FrameGeometry> geometry = metadata->frameGeometry()->clone();
		// Only the pixel format and value mapping change; dimensions and spacing stay. For
		// example, an int16 one-channel RF descriptor with a uint8 output becomes uint8 at the
		// RF's width and height.
		const auto retype = [&](ImageDescriptor d) {
			d.pixelType = output.pixelType;
			d.channels = output.channels;
			d.shift = output.shift;
			d.scale = output.scale;
			return d;
		};
		// Invalid descriptors, such as an absent pre-scan one, are left as they are.
		if (geometry->imgDesc().isValid())
			geometry->setImgDesc(retype(geometry->imgDesc()));
		if (geometry->imgDescPrescan().isValid())
			geometry->setImgDescPrescan(retype(geometry->imgDescPrescan()));
		metadata->setFrameGeometry(std::move(geometry));
		return result;
	}
}
