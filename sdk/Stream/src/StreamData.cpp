/*
 * Stamps stream data with a monotonic clock and wraps a frame's image set, held shared and const,
 * for consumers. Its queries treat a missing set as empty. Its clone is a new, writable set that
 * copies the description but adds the same image objects, so edits to the clone's list leave the
 * original's list alone.
 */
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/ImageStreamData.h>
#include <velquari/Stream/StreamData.h>

#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/SharedImageSet.h>

#include <chrono>

namespace Velquari
{
	std::uint64_t StreamData::steadyNowNs()
	{
		// steady_clock never goes back, so differences of these values are durations, but its
		// epoch is unspecified, so they are no wall-clock times.
		return std::uint64_t(
		    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		        .count());
	}

	ImageStreamData::ImageStreamData(const ImageStream* stream, std::shared_ptr<const SharedImageSet> images)
	    : StreamData(stream), m_images(std::move(images))
	{
	}

	ImageStreamData::~ImageStreamData() = default;

	int ImageStreamData::size() const { return m_images ? m_images->size() : 0; }

	bool ImageStreamData::containsGlImage() const
	{
		if (!m_images)
			return false;
		for (const auto& image : m_images->images())
			if (GL::hasGlImage(*image))
				return true;
		return false;
	}

	std::shared_ptr<SharedImageSet> ImageStreamData::shallowCloneToSharedImageSet() const
	{
		if (!m_images)
			return nullptr;
		auto clone = std::make_shared<SharedImageSet>();
		clone->setKind(m_images->kind());
		clone->setModality(m_images->modality());
		clone->setName(m_images->name());
		clone->selection() = m_images->selection();
		clone->components() = m_images->components();
		for (const auto& [key, value] : m_images->properties())
			clone->setProperty(key, value);
		for (const auto& image : m_images->images())
			clone->add(image);
		return clone;
	}
}
