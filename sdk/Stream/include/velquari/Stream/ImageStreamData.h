#pragma once

#include <velquari/Stream/StreamData.h>

#include <memory>

namespace Velquari
{
	class ImageStream;
	class SharedImageSet;

	/// One frame of an image stream: a set of images (usually one per frame slice or event),
	/// shared with every receiver and never changed after emission.
	class ImageStreamData : public StreamData
	{
	public:
		explicit ImageStreamData(const ImageStream* stream = nullptr, std::shared_ptr<const SharedImageSet> images = nullptr);
		~ImageStreamData() override;

		const std::shared_ptr<const SharedImageSet>& images() const { return m_images; }
		void setImageSet(std::shared_ptr<const SharedImageSet> images) { m_images = std::move(images); }
		/// Number of images; 0 without a set.
		int size() const;

		/// Whether one of the images has a GL texture copy (`GL::TextureRepresentation`).
		bool containsGlImage() const;
		/// A new set holding the same images (shared, not copied) with copies of the set's kind,
		/// modality, name, properties and components; null without a set.
		std::shared_ptr<SharedImageSet> shallowCloneToSharedImageSet() const;

	private:
		std::shared_ptr<const SharedImageSet> m_images;
	};
}
