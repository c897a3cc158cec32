/*
 * Maps a pixel type, channel count and integer storage choice to the internal format, client
 * format and client type used to create and fill a texture. Each pixel type selects a row of four
 * internal formats indexed by channel count minus one; integer rows pair with the *_INTEGER client
 * formats, float and normalized rows with the plain ones.
 */
#include <velquari/GL/TextureFormat.h>

#include "Messages.h"

#include <velquari/Lib/PixelType.h>

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <stdexcept>

namespace Velquari::GL
{
	namespace
	{
		/// Internal formats of 1..4 channels ([channels - 1]).
		using Row = GLenum[4];

		constexpr Row float32 = {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F};
		constexpr Row float16 = {GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F};
		constexpr Row int8 = {GL_R8I, GL_RG8I, GL_RGB8I, GL_RGBA8I};
		constexpr Row uint8 = {GL_R8UI, GL_RG8UI, GL_RGB8UI, GL_RGBA8UI};
		constexpr Row int16 = {GL_R16I, GL_RG16I, GL_RGB16I, GL_RGBA16I};
		constexpr Row uint16 = {GL_R16UI, GL_RG16UI, GL_RGB16UI, GL_RGBA16UI};
		constexpr Row int32 = {GL_R32I, GL_RG32I, GL_RGB32I, GL_RGBA32I};
		constexpr Row uint32 = {GL_R32UI, GL_RG32UI, GL_RGB32UI, GL_RGBA32UI};
		constexpr Row snorm8 = {GL_R8_SNORM, GL_RG8_SNORM, GL_RGB8_SNORM, GL_RGBA8_SNORM};
		constexpr Row unorm8 = {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8};
		constexpr Row snorm16 = {GL_R16_SNORM, GL_RG16_SNORM, GL_RGB16_SNORM, GL_RGBA16_SNORM};
		constexpr Row unorm16 = {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16};

		constexpr GLenum floatFormats[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
		constexpr GLenum integerFormats[4] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};
	}

	TextureFormat textureFormat(int pixelType, int channels, IntegerStorage storage)
	{
		// Doubles have no row, so they are rejected with their own message before the generic
		// known-type check.
		if (pixelType == PixelType::Double)
			throw std::invalid_argument(messages::doubleTexture);
		if (!isKnownPixelType(pixelType))
			throw std::invalid_argument(fmt::format(messages::unknownPixelType, pixelType));
		if (channels < 1 || channels > 4)
			throw std::invalid_argument(fmt::format(messages::invalidChannels, channels));

		// Normalized storage only changes 8- and 16-bit integers; 32-bit integers always stay
		// integer formats and floats always stay float formats.
		const bool normalized = storage == IntegerStorage::Normalized;
		const Row* row = nullptr;
		GLenum type = 0;
		bool integer = true;
		switch (pixelType)
		{
			case PixelType::Float: row = &float32; type = GL_FLOAT; integer = false; break;
			case PixelType::HalfFloat: row = &float16; type = GL_HALF_FLOAT; integer = false; break;
			case PixelType::Int8: row = normalized ? &snorm8 : &int8; type = GL_BYTE; integer = !normalized; break;
			case PixelType::UInt8: row = normalized ? &unorm8 : &uint8; type = GL_UNSIGNED_BYTE; integer = !normalized; break;
			case PixelType::Int16: row = normalized ? &snorm16 : &int16; type = GL_SHORT; integer = !normalized; break;
			case PixelType::UInt16: row = normalized ? &unorm16 : &uint16; type = GL_UNSIGNED_SHORT; integer = !normalized; break;
			case PixelType::Int32: row = &int32; type = GL_INT; break;
			case PixelType::UInt32: row = &uint32; type = GL_UNSIGNED_INT; break;
			default: break;
		}

		TextureFormat format;
		// Example: UInt16 with 3 channels and Normalized storage gives GL_RGB16, client format
		// GL_RGB and type GL_UNSIGNED_SHORT.
		format.internalFormat = (*row)[channels - 1];
		format.format = (integer ? integerFormats : floatFormats)[channels - 1];
		format.type = type;
		// Three-channel internal formats cannot be used with image load/store, so such textures
		// cannot be bound as images.
		format.imageUnitCompatible = channels != 3;
		return format;
	}
}
