#pragma once

#include <velquari/Core/OutputTarget.h>
#include <velquari/Lib/MemImage.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Velquari
{
	/// How sample values become 8-bit grey levels.
	struct PngOptions
	{
		enum class Mapping
		{
			/// [minimum, maximum] to [0, 255], clamped.
			Linear,
			/// 20 log10(|v| / max |v|) over [-dynamicRange, 0] dB to [0, 255], clamped.
			Decibel
		};
		Mapping mapping = Mapping::Linear;
		/// Linear range; both NaN (the default) take min and max of the finite values.
		double minimum = std::numeric_limits<double>::quiet_NaN();
		double maximum = std::numeric_limits<double>::quiet_NaN();
		/// Decibel mapping: the range shown below the brightest value, dB (> 0).
		double dynamicRange = 60;
	};

	/// The grey levels `writePng` stores: slice 0 of `image`, row by row (x fastest). Two channels
	/// (IQ) are shown as their magnitude. NaN is drawn black, +inf white and -inf black; a linear
	/// range of zero width draws every finite value mid-grey (128), a decibel image whose largest
	/// magnitude is 0 is black. Any pixel type (half floats included).
	/// Returns false with a message for images that cannot be shown: other channel counts, an
	/// empty slice, a linear minimum above its maximum or only one of them given, a non-positive
	/// dynamic range.
	bool mapToGrey(const MemImage& image, const PngOptions& options, std::vector<std::uint8_t>& grey,
	               std::string* error = nullptr);

	/// Writes slice 0 of `image` as an 8-bit greyscale PNG file for users to look at.
	bool writePng(const MemImage& image, const std::string& path, std::string* error = nullptr,
	              const PngOptions& options = {});
	/// `writePng` to the file `target` was resolved to (messages name `target.given`).
	bool writePng(const MemImage& image, const OutputTarget& target, std::string* error = nullptr,
	              const PngOptions& options = {});
}
