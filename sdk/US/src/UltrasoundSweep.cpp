/*
 * Reads and writes a sweep's frame geometry through its FrameGeometryMetadata component; without
 * that component the getters return nullptr.
 */
#include <velquari/US/UltrasoundSweep.h>

#include <velquari/US/FrameGeometryMetadata.h>

namespace Velquari
{
	const FrameGeometry* UltrasoundSweep::frameGeometry() const
	{
		const auto* metadata = components().findComponent<FrameGeometryMetadata>();
		return metadata ? metadata->frameGeometry() : nullptr;
	}

	FrameGeometry* UltrasoundSweep::frameGeometry()
	{
		auto* metadata = components().findComponent<FrameGeometryMetadata>();
		return metadata ? metadata->frameGeometry() : nullptr;
	}

	void UltrasoundSweep::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry)
	{
		// Creates the metadata component when the sweep has none, so the geometry is always
		// stored.
		components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(geometry));
	}
}
