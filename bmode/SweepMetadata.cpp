/*
 * Finds an ultrasound image set's metadata and frame geometry, falling back from the set to its
 * first frame. The two are searched independently, so either may be found while the other stays
 * null. An empty set consults only set-level sources.
 */
#include "bmode/SweepMetadata.h"

#include <velquari/Lib/SharedImageSet.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

namespace Velquari::US
{
	namespace
	{
		const FrameGeometry* geometryOf(const DataComponentList& components)
		{
			const auto* metadata = components.findComponent<FrameGeometryMetadata>();
			return metadata ? metadata->frameGeometry() : nullptr;
		}
	}

	std::pair<const UltrasoundMetadata*, const FrameGeometry*> findSweepMetadata(const SharedImageSet* set)
	{
		if (!set)
			return {nullptr, nullptr};
		const bool hasFrames = set->size() > 0;

		const UltrasoundMetadata* metadata = set->components().findComponent<UltrasoundMetadata>();
		if (!metadata && hasFrames)
			metadata = set->components(0).findComponent<UltrasoundMetadata>();

		const FrameGeometry* geometry = nullptr;
		// A sweep's own geometry takes precedence over any FrameGeometryMetadata component on the
		// set or its frames.
		if (const auto* sweep = dynamic_cast<const UltrasoundSweep*>(set))
			geometry = sweep->frameGeometry();
		if (!geometry)
			geometry = geometryOf(set->components());
		if (!geometry && hasFrames)
			geometry = geometryOf(set->components(0));
		return {metadata, geometry};
	}
}
