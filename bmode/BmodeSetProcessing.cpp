#include "bmode/BmodeSetProcessing.h"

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
	}

	bool createCompatible(const DataList& data, Algorithm** out, const char* displayName,
	                      bool (*accepts)(const SharedImageSet& set), Algorithm* (*create)(const SharedImageSet* set))
	{
		if (data.size() != 1)
			return false;
		const std::vector<ImageStream*> streams = data.getImageStreams(0);
		if (streams.size() == 1 && (streams.front()->kind() == kImageStreamKind ||
		                            streams.front()->kind() == kVolumeStreamKind))
		{
			if (out)
				*out = StreamAlgorithmExecutor::forStream(*streams.front(), displayName).release();
			return true;
		}
		const std::vector<SharedImageSet*> sets = data.getImages(0, kChannelDataModality);
		if (sets.size() != 1 || sets.front()->kind() < 1 || sets.front()->kind() > 4 || !accepts(*sets.front()))
			return false;
		if (out)
			*out = create(sets.front());
		return true;
	}

	DataComponentList setFrameGeometryPixelType(const DataComponentList& components, int pixelType, int channels)
	{
		DataComponentList result = components;
		FrameGeometryMetadata* metadata = result.findComponent<FrameGeometryMetadata>();
		if (!metadata || !metadata->frameGeometry())
			return result;
		std::unique_ptr<FrameGeometry> geometry = metadata->frameGeometry()->clone();
		const auto retype = [&](ImageDescriptor d) {
			d.pixelType = pixelType;
			d.channels = channels;
			return d;
		};
		if (geometry->imgDesc().isValid())
			geometry->setImgDesc(retype(geometry->imgDesc()));
		if (geometry->imgDescPrescan().isValid())
			geometry->setImgDescPrescan(retype(geometry->imgDescPrescan()));
		metadata->setFrameGeometry(std::move(geometry));
		return result;
	}
}
