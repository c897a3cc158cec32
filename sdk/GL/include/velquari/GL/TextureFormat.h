#pragma once

#include <velquari/Lib/ImageDescriptor.h>

namespace Velquari::GL
{
	/// How integer samples are stored in a texture.
	enum class IntegerStorage
	{
		/// Integer formats (R16I, RG32UI, ...): shaders see the values themselves through
		/// isampler/iimage types.
		Integer,
		/// Normalised formats (R8, R16_SNORM, ...) for 8- and 16-bit samples: shaders see floats in
		/// [0, 1] or [-1, 1]. 32-bit integers have no normalised format and stay integer.
		Normalized
	};

	/// The texture storage of an image's samples: the internal format and the pixel transfer
	/// format and type that upload and download the samples unchanged.
	struct TextureFormat
	{
		unsigned int internalFormat = 0;
		unsigned int format = 0;
		unsigned int type = 0;
		/// Whether image units accept the format (three-channel formats are texture-only).
		bool imageUnitCompatible = false;

		bool operator==(const TextureFormat& o) const
		{
			return internalFormat == o.internalFormat && format == o.format && type == o.type &&
			       imageUnitCompatible == o.imageUnitCompatible;
		}
	};

	/// The storage for samples of `pixelType` with 1 to 4 channels: floats R32F..RGBA32F, half
	/// floats R16F..RGBA16F (raw words), integers per `storage`. Throws std::invalid_argument for
	/// doubles (GL images have no 64-bit float format: convert to float first), unknown pixel
	/// types and channel counts outside 1..4.
	TextureFormat textureFormat(int pixelType, int channels, IntegerStorage storage = IntegerStorage::Integer);
}
