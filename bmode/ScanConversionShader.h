#pragma once

#include <velquari/Lib/ImageDescriptor.h>

#include <string>

namespace Velquari::US
{
	/// The fragment program of the forward scan conversion, served by the plug-in's repository.
	inline constexpr const char* kScanConversionProgram =
	    "VelquariQuorvanePlugin/ScanConversionUltrafastImagingForward.frag";
	/// Names of the program's includes.
	inline constexpr const char* kScanConversionTransform = "transform";
	inline constexpr const char* kScanConversionMask = "mask";
	/// The function the "mask" include defines: `float maskValue(ivec3 pixel, vec4 value)`, the
	/// pre-scan pixel valid when above 0.
	inline constexpr const char* kScanConversionMaskFunction = "maskValue";

	/// The value of scan-converted pixels without an input sample, by the output's pixel type:
	/// -32768 for int16, NaN for float, 0 for every other type.
	float outputMaskValue(int pixelType);

	/// The program's defines for an output of `descriptor`'s slices: "#define MULTIPLE_IMAGES" for
	/// 2 or more, "#undef MULTIPLE_IMAGES" for 1, nothing for fewer.
	std::string scanConversionDefines(const ImageDescriptor& descriptor);

	/// The "mask" include for an input without a mask: every pixel is valid.
	const std::string& everyPixelValidMask();
}
