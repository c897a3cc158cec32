// The shapes an image file holds, checked alike by its readers and its writers.
#include "ImageFileHeader.h"

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

namespace Velquari
{
	namespace H = detail::ImageFileHeader;

	namespace
	{
		constexpr const char* outsideBounds =
		    "shape {} x {} x {} with {} channels is outside what an image file holds: width, height and slices at "
		    "most {} each, 1 to {} channels, at most {} samples (an extent of 0 counted as 1)";
	}

	// Returns an empty string when the shape fits, and the bounds message otherwise. Once `inside`
	// turns false it stays false, and no further multiplication happens. For example, 2 channels
	// with width 0, height 10 and slices 0 count 2 * 1 * 10 * 1 = 20 samples.
	std::string H::shapeRefusal(const ImageDescriptor& d)
	{
		bool inside = d.channels >= 1 && d.channels <= ImageFile::maxChannels;
		// Extents of 0 count as 1: an image without samples is bounded as one with them would be.
		long long samples = d.channels;
		for (int extent : {d.width, d.height, d.slices})
		{
			inside = inside && extent >= 0 && extent <= ImageFile::maxExtent;
			if (inside)
				samples *= extent > 0 ? extent : 1;
			inside = inside && samples <= ImageFile::maxSamples;
		}
		if (inside)
			return {};
		return fmt::format(outsideBounds, d.width, d.height, d.slices, d.channels, ImageFile::maxExtent,
		                   ImageFile::maxChannels, ImageFile::maxSamples);
	}

	std::string H::descriptorRefusal(const ImageDescriptor& d)
	{
		if (!isKnownPixelType(d.pixelType))
			return fmt::format("unknown pixel type {}", d.pixelType);
		// The pixel type and signs are checked before the bounds, so a malformed descriptor gets
		// the simpler message.
		if (d.width < 0 || d.height < 0 || d.slices < 0 || d.channels < 1)
			return fmt::format("invalid shape {} x {} x {} with {} channels", d.width, d.height, d.slices, d.channels);
		return shapeRefusal(d);
	}

	// Multiplies the sample size by the four factors in 64 bits, failing on a negative factor or
	// an overflow, and leaves `bytes` untouched on failure. Unlike shapeRefusal, a zero extent
	// gives 0 bytes here. For example, a 2-byte type at 4 x 3 x 1 with 1 channel gives 24.
	bool H::checkedByteSize(const ImageDescriptor& d, std::uint64_t& bytes)
	{
		std::uint64_t size = std::uint64_t(d.typeSize());
		for (int factor : {d.width, d.height, d.slices, d.channels})
			if (factor < 0 || __builtin_mul_overflow(size, std::uint64_t(factor), &size))
				return false;
		bytes = size;
		return true;
	}
}
