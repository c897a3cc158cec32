#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Velquari
{
	/// Pixel types are the host's OpenGL type codes.
	namespace PixelType
	{
		constexpr int Int8 = 5120;
		constexpr int UInt8 = 5121;
		constexpr int Int16 = 5122;
		constexpr int UInt16 = 5123;
		constexpr int Int32 = 5124;
		constexpr int UInt32 = 5125;
		constexpr int Float = 5126;
		constexpr int Double = 5130;
		/// Half floats are stored as raw 16-bit words; no typed arithmetic is defined on them.
		constexpr int HalfFloat = 5131;
	}

	/// Size in bytes of one sample of a pixel type; 0 for unknown codes.
	int pixelTypeSize(int pixelType);
	/// Whether `pixelType` is one of the codes above.
	bool isKnownPixelType(int pixelType);
	/// The value of an IEEE 754 half float (binary16) held as its raw bits.
	double decodeHalf(std::uint16_t bits);
	/// The IEEE 754 half float (binary16) nearest to `value`, ties to even, as its raw bits: beyond the
	/// largest half (65504) it is infinite; NaN stays NaN (a quiet NaN with the sign of `value`).
	std::uint16_t encodeHalf(float value);

	/// The element type behind a pixel-type code, carried as a value.
	template <class T>
	struct PixelTag
	{
		using type = T;
	};

	/// The pixel-type code of an element type.
	template <class T>
	constexpr int pixelTypeOf()
	{
		if constexpr (std::is_same_v<T, std::int8_t>) return PixelType::Int8;
		else if constexpr (std::is_same_v<T, std::uint8_t>) return PixelType::UInt8;
		else if constexpr (std::is_same_v<T, std::int16_t>) return PixelType::Int16;
		else if constexpr (std::is_same_v<T, std::uint16_t>) return PixelType::UInt16;
		else if constexpr (std::is_same_v<T, std::int32_t>) return PixelType::Int32;
		else if constexpr (std::is_same_v<T, std::uint32_t>) return PixelType::UInt32;
		else if constexpr (std::is_same_v<T, float>) return PixelType::Float;
		else if constexpr (std::is_same_v<T, double>) return PixelType::Double;
		else static_assert(!sizeof(T), "no pixel type for this element type");
	}

	/// Calls `f(PixelTag<T>{})` with the element type of `pixelType` and returns true; returns
	/// false without calling `f` for half floats and unknown codes, which the caller must handle
	/// (typed arithmetic on them would reinterpret their bits).
	template <class F>
	bool visitPixelType(int pixelType, F&& f)
	{
		switch (pixelType)
		{
			case PixelType::Int8: f(PixelTag<std::int8_t>{}); return true;
			case PixelType::UInt8: f(PixelTag<std::uint8_t>{}); return true;
			case PixelType::Int16: f(PixelTag<std::int16_t>{}); return true;
			case PixelType::UInt16: f(PixelTag<std::uint16_t>{}); return true;
			case PixelType::Int32: f(PixelTag<std::int32_t>{}); return true;
			case PixelType::UInt32: f(PixelTag<std::uint32_t>{}); return true;
			case PixelType::Float: f(PixelTag<float>{}); return true;
			case PixelType::Double: f(PixelTag<double>{}); return true;
			default: return false;
		}
	}

	/// Sample `i` of the samples of `pixelType` at `samples`, widened exactly to double (signed types
	/// sign-extended, unsigned zero-extended, half floats decoded); 0 for unknown codes.
	inline double sampleAsDouble(int pixelType, const void* samples, std::size_t i)
	{
		if (pixelType == PixelType::HalfFloat)
			return decodeHalf(static_cast<const std::uint16_t*>(samples)[i]);
		double value = 0.0;
		visitPixelType(pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			value = double(static_cast<const T*>(samples)[i]);
		});
		return value;
	}
}
