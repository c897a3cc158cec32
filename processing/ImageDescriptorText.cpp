/*
 * Turns image descriptors and pixel-type codes into readable text for log and refusal messages.
 */
#include "processing/ImageDescriptorText.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

namespace Velquari::US
{
	const char* pixelTypeName(int pixelType)
	{
		switch (pixelType)
		{
			case PixelType::Int8: return "int8";
			case PixelType::UInt8: return "uint8";
			case PixelType::Int16: return "int16";
			case PixelType::UInt16: return "uint16";
			case PixelType::Int32: return "int32";
			case PixelType::UInt32: return "uint32";
			case PixelType::Float: return "float";
			case PixelType::Double: return "double";
			case PixelType::HalfFloat: return "half float";
			// Any code outside the listed types, including negative ones, maps here.
			default: return "unknown";
		}
	}

	std::string imageDescriptorText(const ImageDescriptor& d)
	{
		// The name and the raw code are both printed, so an unknown type still shows its number.
		// The plural "s" is dropped only for exactly one channel, so zero reads "0 channels".
		return fmt::format("{} ({}), {} channel{}, {} x {} x {} pixels, spacing {} x {} x {} mm", pixelTypeName(d.pixelType),
		                   d.pixelType, d.channels, d.channels == 1 ? "" : "s", d.width, d.height, d.slices,
		                   d.spacing.x(), d.spacing.y(), d.spacing.z());
	}
}
