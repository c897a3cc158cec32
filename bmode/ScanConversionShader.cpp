/*
 * Supplies the per-output pieces of the scan-conversion program: the fill value for pixels without
 * an input sample, chosen by pixel type; the MULTIPLE_IMAGES define, chosen by slice count; and a
 * mask include that accepts every pixel.
 */
#include "bmode/ScanConversionShader.h"

#include <velquari/Lib/PixelType.h>

#include <limits>

namespace Velquari::US
{
	float outputMaskValue(int pixelType)
	{
		if (pixelType == PixelType::Int16)
			return -32768.0f;
		if (pixelType == PixelType::Float)
			return std::numeric_limits<float>::quiet_NaN();
		return 0.0f;
	}

	std::string scanConversionDefines(const ImageDescriptor& descriptor)
	{
		if (descriptor.slices >= 2)
			return "#define MULTIPLE_IMAGES";
		if (descriptor.slices == 1)
			return "#undef MULTIPLE_IMAGES";
		return {};
	}

	const std::string& everyPixelValidMask()
	{
		static const std::string text = "float maskValue(ivec3 pixel, vec4 value)\n{\n\treturn 255.0;\n}\n";
		return text;
	}
}
