#pragma once

#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>

#include <map>
#include <memory>
#include <string>

namespace Velquari::GL::detail
{
	/// Whether shaders see the texture's samples through integer samplers and images.
	bool isIntegerFormat(const TextureFormat& format);

	/// Compute passes that copy texels between integer and float textures of the same shape, so
	/// that fragment programs read and write every image through float types. Needs a current
	/// context; the passes' writes are made visible to every later command (memory barrier).
	class TexelConverter
	{
	public:
		/// A float image (R32F ... RGBA32F) holding the values of the integer image `source`
		/// (exact up to 2^24 in magnitude). Throws std::invalid_argument for three channels.
		std::unique_ptr<Image> toFloat(const Image& source);
		/// Stores the float texels of `source` into the integer image `target`: rounded to the
		/// nearest integer, halves away from zero, clamped to the target's pixel type, NaN as 0.
		void toInteger(const Image& source, Image& target);

	private:
		void run(const Image& source, Image& target, const std::string& defines);

		/// Programs by their defines.
		std::map<std::string, std::unique_ptr<Program>> m_programs;
	};
}
