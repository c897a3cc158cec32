/*
 * Holds an image's samples in a single-level GL texture, 3-D when the image has more than one
 * slice and 2-D otherwise, with nearest filtering and edge clamping. The constructor checks the
 * size against the context's limits, allocates immutable storage in the format textureFormat picks
 * and clears it; upload and download then move whole images between host memory and the texture.
 * Each transfer forces tightly packed client memory through PixelStoreGuard and restores the
 * caller's state afterwards. The texture name moves with the object, and release deletes it in
 * whatever context is available.
 */
#include <velquari/GL/Image.h>

#include "CurrentContext.h"
#include "Messages.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Velquari::GL
{
	namespace
	{
		/// Tightly packed client memory for the transfers, whatever the context's pixel-store state
		/// and buffer bindings; the state is restored afterwards (it belongs to the caller).
		class PixelStoreGuard
		{
		public:
			explicit PixelStoreGuard(bool pack)
			    : m_names(pack ? packNames : unpackNames), m_buffer(pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER)
			{
				for (int i = 0; i < count; ++i)
					glGetIntegerv(m_names[i], &m_values[i]);
				glGetIntegerv(pack ? GL_PIXEL_PACK_BUFFER_BINDING : GL_PIXEL_UNPACK_BUFFER_BINDING, &m_bound);
				for (int i = 0; i < count; ++i)
					glPixelStorei(m_names[i], i == 0 ? 1 : 0);
				// Unbinding the pixel buffer makes the data pointer a client address rather than
				// an offset into a buffer.
				glBindBuffer(m_buffer, 0);
			}
			~PixelStoreGuard()
			{
				for (int i = 0; i < count; ++i)
					glPixelStorei(m_names[i], m_values[i]);
				glBindBuffer(m_buffer, GLuint(m_bound));
			}
			PixelStoreGuard(const PixelStoreGuard&) = delete;
			PixelStoreGuard& operator=(const PixelStoreGuard&) = delete;

		private:
			static constexpr int count = 6;
			static constexpr GLenum packNames[count] = {GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT,
			                                            GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_ROWS,  GL_PACK_SKIP_IMAGES};
			static constexpr GLenum unpackNames[count] = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH,
			                                              GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_PIXELS,
			                                              GL_UNPACK_SKIP_ROWS,    GL_UNPACK_SKIP_IMAGES};
			const GLenum* m_names;
			GLenum m_buffer;
			GLint m_values[count] = {};
			GLint m_bound = 0;
		};

		struct TextureLimits
		{
			GLint max2d = 0;
			GLint max3d = 0;

			// Queried on every construction, so each check uses the limits of the context current
			// at that moment.
			TextureLimits()
			{
				glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max2d);
				glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3d);
			}
			bool fit(const ImageDescriptor& d) const
			{
				// 3-D textures limit width and height by the 3-D maximum too; slices are always
				// checked against it, which one slice passes. With max2d 16384 and max3d 2048,
				// 4096 × 4096 × 1 fits but 4096 × 4096 × 2 does not.
				const GLint maxXY = d.slices > 1 ? max3d : max2d;
				return d.width >= 1 && d.height >= 1 && d.slices >= 1 && d.width <= maxXY && d.height <= maxXY &&
				       d.slices <= max3d;
			}
		};

		void checkExtents(const ImageDescriptor& d)
		{
			const TextureLimits limits;
			if (!limits.fit(d))
				throw std::invalid_argument(fmt::format(messages::invalidExtent, d.width, d.height, d.slices, limits.max3d,
				                                        limits.max3d, limits.max3d, limits.max2d, limits.max2d));
		}
	}

	bool Image::withinLimits(const ImageDescriptor& descriptor)
	{
		detail::requireCurrentContext("GL::Image::withinLimits");
		return TextureLimits().fit(descriptor);
	}

	int Image::maxSide2d()
	{
		detail::requireCurrentContext("GL::Image::maxSide2d");
		return TextureLimits().max2d;
	}

	// The member initialiser picks the format before the body runs, so an unsupported pixel type
	// throws std::invalid_argument even without a current context.
	Image::Image(const ImageDescriptor& descriptor, IntegerStorage storage)
	    : m_descriptor(descriptor), m_format(textureFormat(descriptor.pixelType, descriptor.channels, storage))
	{
		detail::requireCurrentContext("GL::Image");
		checkExtents(descriptor);
		m_target = descriptor.slices > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D;

		glCreateTextures(m_target, 1, &m_texture);
		glTextureParameteri(m_texture, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
		glTextureParameteri(m_texture, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
		for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
			glTextureParameteri(m_texture, wrap, GL_CLAMP_TO_EDGE);
		if (m_target == GL_TEXTURE_3D)
			glTextureStorage3D(m_texture, 1, m_format.internalFormat, descriptor.width, descriptor.height,
			                   descriptor.slices);
		else
			glTextureStorage2D(m_texture, 1, m_format.internalFormat, descriptor.width, descriptor.height);
		if (glGetError() == GL_OUT_OF_MEMORY)
		{
			// The destructor does not run for a constructor that throws, so the new texture is
			// deleted here.
			release();
			throw std::runtime_error(fmt::format(messages::outOfMemory, descriptor.width, descriptor.height,
			                                     descriptor.slices, descriptor.channels));
		}
		// Defined contents, like host images.
		glClearTexImage(m_texture, 0, m_format.format, m_format.type, nullptr);
	}

	// Once the delegated constructor has finished the object counts as built, so if upload throws
	// the destructor still deletes the texture.
	Image::Image(const MemImage& image, IntegerStorage storage) : Image(image.descriptor(), storage) { upload(image); }

	Image::~Image() { release(); }

	// The source's name becomes 0, so its destructor deletes nothing; descriptor and format are
	// copied.
	Image::Image(Image&& other) noexcept
	    : m_descriptor(other.m_descriptor), m_format(other.m_format), m_target(other.m_target),
	      m_texture(std::exchange(other.m_texture, 0))
	{
	}

	Image& Image::operator=(Image&& other) noexcept
	{
		if (this != &other)
		{
			// The own texture goes before the other's is taken; the self-move check keeps this
			// from deleting the texture being moved.
			release();
			m_descriptor = other.m_descriptor;
			m_format = other.m_format;
			m_target = other.m_target;
			m_texture = std::exchange(other.m_texture, 0);
		}
		return *this;
	}

	void Image::release() noexcept
	{
		if (!m_texture)
			return;
		// Zeroing the name first makes a second release do nothing; the lambda keeps its own copy
		// of the name for the deletion.
		GLuint texture = std::exchange(m_texture, 0);
		detail::deleteInAnyContext([texture] { glDeleteTextures(1, &texture); });
	}

	void Image::checkCompatible(const MemImage& image, const char* operation) const
	{
		const ImageDescriptor& h = image.descriptor();
		const ImageDescriptor& g = m_descriptor;
		// Both shapes go into the message; what counts as compatible is decided by
		// ImageDescriptor::isCompatible.
		if (!h.isCompatible(g))
			throw std::invalid_argument(fmt::format(messages::incompatibleImage, operation, h.width, h.height,
			                                        h.slices, h.channels, h.pixelType, g.width, g.height, g.slices,
			                                        g.channels, g.pixelType));
	}

	void Image::upload(const MemImage& image)
	{
		detail::requireCurrentContext("GL::Image::upload");
		checkCompatible(image, "upload");
		PixelStoreGuard guard(false);
		const ImageDescriptor& d = m_descriptor;
		if (m_target == GL_TEXTURE_3D)
			glTextureSubImage3D(m_texture, 0, 0, 0, 0, d.width, d.height, d.slices, m_format.format, m_format.type,
			                    image.data());
		else
			glTextureSubImage2D(m_texture, 0, 0, 0, d.width, d.height, m_format.format, m_format.type, image.data());
		// Spacing is not part of the texture data, so the descriptor takes the uploaded image's
		// value.
		m_descriptor.spacing = image.descriptor().spacing;
	}

	std::unique_ptr<MemImage> Image::download() const
	{
		// The new host image gets the texture's descriptor, including the spacing recorded by the
		// last upload.
		auto image = MemImage::create(m_descriptor);
		download(*image);
		return image;
	}

	void Image::download(MemImage& image) const
	{
		detail::requireCurrentContext("GL::Image::download");
		checkCompatible(image, "download");
		// glGetTextureImage takes the buffer size as a GLsizei, so larger images cannot be passed
		// to it.
		if (image.byteSize() > std::size_t(std::numeric_limits<GLsizei>::max()))
			throw std::invalid_argument(fmt::format(messages::transferTooLarge, image.byteSize()));
		// Image stores of earlier dispatches reach texture reads only after this barrier.
		glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
		PixelStoreGuard guard(true);
		glGetTextureImage(m_texture, 0, m_format.format, m_format.type, GLsizei(image.byteSize()), image.data());
	}
}
