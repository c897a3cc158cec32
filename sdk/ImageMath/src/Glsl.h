#pragma once

#include <velquari/ImageMath/ExprInterface.h>
#include <velquari/Lib/ImageDescriptor.h>

#include <string>

namespace Velquari::ImageMath::internal::glsl
{
	/// The image format qualifier of samples of `pixelType` with `channels` channels ("r16i", "rg32f",
	/// ...); empty when image units cannot hold them (doubles, three channels).
	std::string imageFormat(int pixelType, int channels);
	/// "", "i" or "u": the prefix of the GLSL image type that reads `pixelType`.
	std::string imageTypePrefix(int pixelType);
	/// "image2D" or "image3D" with that prefix.
	std::string imageType(const ImageDescriptor& descriptor);
	/// A float literal that GLSL reads back exactly (infinities and NaN included).
	std::string floatLiteral(float value);

	/// Names `name` prefix + stem + the next number of `type` in the pass when `key` is new to it and
	/// returns true (the owner declares the entity); else adopts the registered name and returns false.
	bool registerOrAdopt(NameMap& names, CounterMap& counters, const TaggingIndex& key, const std::type_index& type,
	                     const std::string& prefix, const char* stem, std::string& name);
}
