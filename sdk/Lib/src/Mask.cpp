/*
 * Decides per pixel whether an intensity mask hides it: maskValue reads the pixel's first channel
 * as a double and hands it to sampleMaskValue, and glslFunction emits a shader function that makes
 * the same equality test on the GPU, returning 0.0 for a match and 255.0 otherwise. The
 * constructor rejects unknown pixel types, so maskValue only meets types the visitor knows or half
 * floats.
 */
#include <velquari/Lib/Mask.h>

#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Velquari
{
	namespace
	{
		// Reads the first sample of type T at the pixel's address and widens it to double.
		template <class T>
		double firstSample(const void* pixel)
		{
			T value;
			// The pixel may sit at any address in a row of mixed channels.
			std::memcpy(&value, pixel, sizeof(T));
			return double(value);
		}
	}

	IntensityMask::IntensityMask(int pixelType, double maskedValue) : m_pixelType(pixelType), m_maskedValue(maskedValue)
	{
		if (!isKnownPixelType(pixelType))
			throw std::invalid_argument(fmt::format("IntensityMask: unknown pixel type {}", pixelType));
	}

	std::uint8_t IntensityMask::maskValue(int, int, int, const void* pixel) const
	{
		// A null pixel gives 255 without reading anything.
		if (!pixel)
			return 255;
		double sample = 0;
		// Half floats have no typed path in visitPixelType, so their raw 16-bit word is decoded
		// here.
		if (m_pixelType == PixelType::HalfFloat)
		{
			std::uint16_t bits;
			std::memcpy(&bits, pixel, sizeof bits);
			sample = decodeHalf(bits);
		}
		else
			visitPixelType(m_pixelType, [&](auto tag) { sample = firstSample<typename decltype(tag)::type>(pixel); });
		return sampleMaskValue(sample);
	}

	// Only the first of the four values is tested; the position is ignored.
	std::uint8_t IntensityMask::maskValue(const Eigen::Vector3i&, const Eigen::Vector4f& values) const
	{
		return sampleMaskValue(double(values[0]));
	}

	std::string IntensityMask::glslFunction(const std::string& name) const
	{
		std::string test;
		// NaN never equals itself, so only isnan can match it.
		if (std::isnan(m_maskedValue))
			test = "isnan(values.x)";
		else if (double(float(m_maskedValue)) != m_maskedValue)
			test = "false";  // no float holds the value, as on the CPU
		else
		{
			// The bit pattern carries infinities and every float exactly.
			const float value = float(m_maskedValue);
			std::uint32_t bits;
			std::memcpy(&bits, &value, sizeof bits);
			// For example, 1.0 gives uintBitsToFloat(0x3f800000u).
			test = fmt::format("values.x == uintBitsToFloat(0x{:08x}u)", bits);
		}
		return fmt::format("float {}(ivec3 position, vec4 values)\n{{\n\treturn ({}) ? 0.0 : 255.0;\n}}\n", name, test);
	}
}
