#pragma once

#include "ImageMathTestSupport.h"
#include "support/HalfReference.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

/// Images of any pixel type and the stored form of values, written out for the frame-statement tests.
namespace Velquari::ImageMath::Testing
{
	/// A host image of `pixelType` with intensity mapping (shift, scale) holding `values` (cycled; none:
	/// zeros) as stored samples (half floats: the nearest half).
	inline std::unique_ptr<SharedImage> imageOfType(int pixelType, int w, int h, int s, int channels,
	                                                const std::vector<double>& values, double shift = 0.0,
	                                                double scale = 1.0)
	{
		ImageDescriptor d(pixelType, w, h, s, channels);
		d.shift = shift;
		d.scale = scale;
		auto mem = MemImage::create(d);
		const std::size_t n = values.empty() ? 0 : d.pixelCount() * std::size_t(channels);
		for (std::size_t i = 0; i < n; ++i)
		{
			const double v = values[i % values.size()];
			if (pixelType == PixelType::HalfFloat)
				static_cast<std::uint16_t*>(mem->data())[i] = Velquari::Testing::nearestHalf(v);
			else
				visitPixelType(pixelType, [&](auto tag) {
					using T = typename decltype(tag)::type;
					static_cast<T*>(mem->data())[i] = T(v);
				});
		}
		return std::make_unique<SharedImage>(std::move(mem));
	}

	/// n stored samples spread over `pixelType`'s range (signed 32-bit integers over +-2^28 so that sums stay
	/// in range, unsigned ones over [0, 2^31), floats over
	/// +-1000, half floats over the integers of +-2000), every 7th 0.
	inline std::vector<double> samplesOfType(int pixelType, std::size_t n, unsigned seed)
	{
		std::mt19937 rng(seed);
		double lo = -1000.0;
		double hi = 1000.0;
		bool integer = true;
		switch (pixelType)
		{
			case PixelType::Int8: lo = -128; hi = 127; break;
			case PixelType::UInt8: lo = 0; hi = 255; break;
			case PixelType::Int16: lo = -32768; hi = 32767; break;
			case PixelType::UInt16: lo = 0; hi = 65535; break;
			case PixelType::Int32: lo = -268435456.0; hi = 268435456.0; break;
			case PixelType::UInt32: lo = 0; hi = 2147483648.0; break;
			case PixelType::HalfFloat: lo = -2000; hi = 2000; break;
			default: integer = false;
		}
		std::vector<double> values(n);
		for (std::size_t i = 0; i < n; ++i)
		{
			const double v = std::uniform_real_distribution<double>(lo, hi)(rng);
			values[i] = i % 7 == 3 ? 0.0 : integer ? std::floor(v) : v;
		}
		return values;
	}

	/// What reading back the element stored for w in an image of `pixelType` gives: integers rounded
	/// half away from zero with the low bits of the 32-bit (unsigned: 64-bit) integer kept, floats
	/// rounded to float, half floats to float and then to the nearest half.
	inline double storedValue(int pixelType, double w)
	{
		const double r = w < 0 ? -std::floor(-w + 0.5) : std::floor(w + 0.5);
		const std::uint64_t bits = std::uint64_t(std::int64_t(r));
		switch (pixelType)
		{
			case PixelType::Int8: return double(std::int64_t(bits & 0xffu) - (bits & 0x80u ? 0x100 : 0));
			case PixelType::UInt8: return double(bits & 0xffu);
			case PixelType::Int16: return double(std::int64_t(bits & 0xffffu) - (bits & 0x8000u ? 0x10000 : 0));
			case PixelType::UInt16: return double(bits & 0xffffu);
			case PixelType::Int32:
				return double(std::int64_t(bits & 0xffffffffu) - (bits & 0x80000000u ? std::int64_t(1) << 32 : 0));
			case PixelType::UInt32: return double(bits & 0xffffffffu);
			case PixelType::Float: return double(float(w));
			case PixelType::HalfFloat: return decodeHalf(Velquari::Testing::nearestHalf(double(float(w))));
			default: return w;
		}
	}

	/// Every pixel type an output can have.
	inline const std::vector<int>& allPixelTypes()
	{
		static const std::vector<int> types = {PixelType::Int8,   PixelType::UInt8,  PixelType::Int16,
		                                       PixelType::UInt16, PixelType::Int32,  PixelType::UInt32,
		                                       PixelType::Float,  PixelType::Double, PixelType::HalfFloat};
		return types;
	}
}
