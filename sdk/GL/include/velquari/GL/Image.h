#pragma once

#include <velquari/GL/TextureFormat.h>
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/MemImage.h>

#include <memory>

namespace Velquari::GL
{
	/// An image in a texture: GL_TEXTURE_2D for one slice, GL_TEXTURE_3D for more, one mip level,
	/// with the storage `textureFormat` chooses for the descriptor; nearest filtering and clamping
	/// to the edge for sampling. The texture is shared by every context of the share group.
	/// Movable, not copyable; every operation needs a current context on the calling thread
	/// (std::logic_error otherwise).
	class Image
	{
	public:
		/// Zero-filled storage of the descriptor's shape. Throws std::invalid_argument for a
		/// format `textureFormat` refuses, extents below 1 or beyond the context's limits.
		explicit Image(const ImageDescriptor& descriptor, IntegerStorage storage = IntegerStorage::Integer);
		/// Storage of `image`'s shape holding its samples.
		explicit Image(const MemImage& image, IntegerStorage storage = IntegerStorage::Integer);
		~Image();
		Image(Image&& other) noexcept;
		Image& operator=(Image&& other) noexcept;
		Image(const Image&) = delete;
		Image& operator=(const Image&) = delete;

		/// Whether the current context can hold an image of the descriptor's extents (the limits of
		/// 2-D and 3-D textures); the pixel type is not checked.
		static bool withinLimits(const ImageDescriptor& descriptor);
		/// The largest width and height of a 2-D image the current context can hold
		/// (GL_MAX_TEXTURE_SIZE).
		static int maxSide2d();

		/// Shape, pixel type, channels and the spacing of the last upload (mm).
		const ImageDescriptor& descriptor() const { return m_descriptor; }
		const TextureFormat& format() const { return m_format; }
		/// GL_TEXTURE_2D or GL_TEXTURE_3D.
		unsigned int target() const { return m_target; }
		/// The texture name; 0 after a move.
		unsigned int id() const { return m_texture; }
		/// Whether image units see the texture as layered (3-D).
		bool isLayered() const { return m_descriptor.slices > 1; }

		/// Replaces the samples with `image`'s and takes its spacing. Throws std::invalid_argument
		/// when its shape, pixel type or channels differ.
		void upload(const MemImage& image);
		/// The samples in a new host image of the descriptor.
		std::unique_ptr<MemImage> download() const;
		/// The samples into `image`, which must have the same shape, pixel type and channels
		/// (std::invalid_argument otherwise); its spacing is kept.
		void download(MemImage& image) const;

	private:
		void checkCompatible(const MemImage& image, const char* operation) const;
		void release() noexcept;

		ImageDescriptor m_descriptor;
		TextureFormat m_format;
		unsigned int m_target = 0;
		unsigned int m_texture = 0;
	};
}
