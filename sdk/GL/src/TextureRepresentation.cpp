/*
 * Attaches GPU textures to shared images: a representation owns a GL image, download reads it back
 * to host memory inside runWithOpenGL, and uploadGl creates the representation once per image and
 * reuses it afterwards.
 */
#include <velquari/GL/TextureRepresentation.h>

#include <velquari/GL/ContextManager.h>
#include <velquari/Core/Log.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/Lib/SharedImageSet.h>

#include <stdexcept>

namespace Velquari::GL
{
	TextureRepresentation::TextureRepresentation(std::shared_ptr<Image> image) : m_image(std::move(image))
	{
		if (!m_image)
			throw std::invalid_argument("GL::TextureRepresentation: the image is null");
	}

	TextureRepresentation::~TextureRepresentation() = default;

	std::unique_ptr<MemImage> TextureRepresentation::download() const
	{
		std::unique_ptr<MemImage> result;
		runWithOpenGL([&] { result = m_image->download(); });
		return result;
	}

	bool hasGlImage(const SharedImage& image) { return image.representation<TextureRepresentation>() != nullptr; }

	std::shared_ptr<TextureRepresentation> uploadGl(SharedImage& image)
	{
		// An existing representation is returned unchanged, so repeated calls upload only once.
		if (auto existing = image.representation<TextureRepresentation>())
			return existing;
		const MemImage& samples = image.mem();
		std::shared_ptr<TextureRepresentation> texture;
		// A temporary context is finished before it goes, so other contexts see the upload.
		runWithOpenGL([&] { texture = std::make_shared<TextureRepresentation>(std::make_shared<Image>(samples)); });
		image.addRepresentation(texture);
		return texture;
	}

	int uploadGl(SharedImageSet& set)
	{
		int uploaded = 0;
		for (int i = 0; i < set.size(); ++i)
		{
			try
			{
				// Only std::invalid_argument is caught: that image is logged and skipped while the
				// rest continue; other exceptions propagate and stop the loop.
				uploadGl(*set.get(i));
				++uploaded;
			}
			catch (const std::invalid_argument& e)
			{
				Log::write(Log::Warning, "GL", "Image {} of the set stays in host memory: {}", i, e.what());
			}
		}
		// Counts new and already present representations alike.
		return uploaded;
	}
}
