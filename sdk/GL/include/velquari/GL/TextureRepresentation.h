#pragma once

#include <velquari/GL/Image.h>
#include <velquari/Lib/ImageRepresentation.h>

#include <memory>

namespace Velquari
{
	class SharedImage;
	class SharedImageSet;
}

namespace Velquari::GL
{
	/// A copy of a `SharedImage`'s samples in a GL texture, shared by every context of the share
	/// group. Readers in another context than the writer's fence the texture first (`SyncObject`).
	class TextureRepresentation : public Velquari::ImageRepresentation
	{
	public:
		/// Throws std::invalid_argument for a null image.
		explicit TextureRepresentation(std::shared_ptr<Image> image);
		~TextureRepresentation() override;

		const ImageDescriptor& descriptor() const override { return m_image->descriptor(); }
		/// The samples in a new host image, read in the calling thread's context or, without one,
		/// in a temporary context.
		std::unique_ptr<MemImage> download() const override;

		const std::shared_ptr<Image>& image() const { return m_image; }

	private:
		std::shared_ptr<Image> m_image;
	};

	/// Whether `image` holds a GL texture copy.
	bool hasGlImage(const SharedImage& image);

	/// Adds a texture copy of the host samples to `image` unless it has one, and returns it.
	/// Runs in the calling thread's context or, without one, in a temporary context (finished
	/// before it is destroyed). Throws std::invalid_argument for samples no texture holds (doubles).
	std::shared_ptr<TextureRepresentation> uploadGl(SharedImage& image);

	/// `uploadGl` of every image of the set; images no texture can hold stay in host memory, with
	/// a warning in category "GL". Returns the number of images that have a texture copy afterwards.
	int uploadGl(SharedImageSet& set);
}
