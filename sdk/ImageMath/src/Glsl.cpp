/*
 * Turns pixel types, descriptors and float values into GLSL text for the compute shaders, and
 * registers entity names per naming pass so that leaves sharing one key declare a single uniform
 * or function between them.
 */
#include "Glsl.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace Velquari::ImageMath::internal::glsl
{
	std::string imageFormat(int pixelType, int channels)
	{
		static const char* const components[] = {"", "r", "rg", "", "rgba"};
		// Image units have no three-channel format, so 3 gets the same empty result as
		// out-of-range counts.
		if (channels < 1 || channels > 4 || channels == 3)
			return {};
		const std::string c = components[channels];
		switch (pixelType)
		{
			case PixelType::Int8: return c + "8i";
			case PixelType::UInt8: return c + "8ui";
			case PixelType::Int16: return c + "16i";
			case PixelType::UInt16: return c + "16ui";
			case PixelType::Int32: return c + "32i";
			case PixelType::UInt32: return c + "32ui";
			case PixelType::Float: return c + "32f";
			case PixelType::HalfFloat: return c + "16f";
			default: return {};
		}
	}

	std::string imageTypePrefix(int pixelType)
	{
		switch (pixelType)
		{
			case PixelType::Int8:
			case PixelType::Int16:
			case PixelType::Int32: return "i";
			case PixelType::UInt8:
			case PixelType::UInt16:
			case PixelType::UInt32: return "u";
			default: return "";
		}
	}

	std::string imageType(const ImageDescriptor& descriptor)
	{
		return imageTypePrefix(descriptor.pixelType) + (descriptor.slices > 1 ? "image3D" : "image2D");
	}

	std::string floatLiteral(float value)
	{
		std::uint32_t bits;
		std::memcpy(&bits, &value, sizeof bits);
		// The bit pattern carries the exact float, e.g. 1.0f gives uintBitsToFloat(0x3f800000u).
		return fmt::format("uintBitsToFloat(0x{:08x}u)", bits);
	}

	bool registerOrAdopt(NameMap& names, CounterMap& counters, const TaggingIndex& key, const std::type_index& type,
	                     const std::string& prefix, const char* stem, std::string& name)
	{
		const auto found = names.find(key);
		if (found != names.end())
		{
			name = *static_cast<const std::string*>(found->second);
			return false;
		}
		// Counters are per type and advance only for new keys, so two leaves of one image both get
		// image0 and the next image gets image1; the map stores the owner's string address, so
		// that string must outlive the pass.
		name = prefix + stem + std::to_string(counters[type]++);
		names.emplace(key, &name);
		return true;
	}
}
