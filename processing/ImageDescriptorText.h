#pragma once

#include <velquari/Lib/ImageDescriptor.h>

#include <string>

namespace Velquari::US
{
	/// A one-line description of an image descriptor for messages, e.g.
	/// "uint8 (5121), 1 channel, 128 x 2048 x 10 pixels, spacing 1 x 1 x 1 mm".
	std::string imageDescriptorText(const ImageDescriptor& descriptor);

	/// "int8", "uint8", "int16", "uint16", "int32", "uint32", "float", "double", "half float", or
	/// "unknown" for other codes.
	const char* pixelTypeName(int pixelType);
}
