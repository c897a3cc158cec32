#pragma once

#include <velquari/Lib/ImageDescriptor.h>

#include <cstdint>

namespace Velquari
{
	/// Marks pixels of an image as invalid.
	class Mask
	{
	public:
		virtual ~Mask() = default;
		/// 255 for a valid pixel, 0 for a masked one; called from many threads at once.
		virtual std::uint8_t maskValue(int x, int y, int z, const void* pixel) const = 0;
	};

	/// Masks the pixels whose first sample equals `maskedValue` (NaN: masks NaN samples).
	/// Samples are compared as doubles (half floats decoded); a masked value that the pixel
	/// type cannot hold masks nothing.
	class IntensityMask : public Mask
	{
	public:
		/// Throws std::invalid_argument for an unknown pixel type.
		IntensityMask(int pixelType, double maskedValue);
		int pixelType() const { return m_pixelType; }
		double maskedValue() const { return m_maskedValue; }
		std::uint8_t maskValue(int x, int y, int z, const void* pixel) const override;

	private:
		int m_pixelType;
		double m_maskedValue;
	};
}
