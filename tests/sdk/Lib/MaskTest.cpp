/*
 * Checks IntensityMask, which marks a pixel as masked (0) when its first sample equals a given
 * value and as unmasked (255) otherwise. The tests cover every pixel type, NaN, signed zero, half
 * floats stored as raw 16-bit patterns, and values a type cannot hold. They also cover the query
 * form, which takes a position and four float values, and the GLSL function the mask generates. A
 * custom Mask that answers only per-pixel calls shows how the base class's query form calls into
 * it.
 */
#include <velquari/Lib/Mask.h>

#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

using namespace Velquari;

namespace
{
	// An empty fixture, so the typed test runs once for each sample type listed below.
	template <class T>
	class IntensityMaskTyped : public ::testing::Test
	{
	};
	using SampleTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
	                                     std::uint32_t, float, double>;
	TYPED_TEST_SUITE(IntensityMaskTyped, SampleTypes);
}

TYPED_TEST(IntensityMaskTyped, MasksPixelsWhoseFirstSampleEqualsTheValue)
{
	using T = TypeParam;
	const T lowest = std::numeric_limits<T>::lowest();
	const T highest = std::numeric_limits<T>::max();
	// Masks at the type's lowest value; for float and double that is the most negative finite
	// value, not negative infinity.
	const IntensityMask mask(pixelTypeOf<T>(), double(lowest));
	// Two-channel pixels: only the first sample counts.
	const T pixels[][2] = {{lowest, T(1)}, {T(1), lowest}, {highest, lowest}, {T(2), T(2)}, {lowest, lowest}};
	// Only pixels whose first sample is lowest give 0; {1, lowest} shows the second channel is
	// ignored.
	const std::uint8_t expected[] = {0, 255, 255, 255, 0};
	for (std::size_t i = 0; i < 5; ++i)
		EXPECT_EQ(int(mask.maskValue(int(i), 0, 0, pixels[i])), int(expected[i])) << "pixel " << i;

	// NaN masks nothing in integer data; a value the type cannot hold masks nothing either.
	const IntensityMask nanMask(pixelTypeOf<T>(), std::nan(""));
	const IntensityMask halfMask(pixelTypeOf<T>(), 0.5);
	for (const auto& pixel : pixels)
	{
		if constexpr (std::is_integral_v<T>)
		{
			// Integer samples can never be NaN, so every pixel stays at 255; floating types are
			// covered by FloatNanMasksNanOnly.
			EXPECT_EQ(nanMask.maskValue(0, 0, 0, pixel), 255);
		}
		// For floating types 0.5 is representable but no pixel holds it, so the answer is 255 for
		// every type.
		EXPECT_EQ(halfMask.maskValue(0, 0, 0, pixel), 255);
	}
}

TEST(IntensityMask, Int16MaskedAtMinus32768)
{
	const IntensityMask mask(PixelType::Int16, -32768);
	EXPECT_EQ(mask.pixelType(), PixelType::Int16);
	EXPECT_EQ(mask.maskedValue(), -32768.0);
	const std::int16_t samples[] = {-32768, -32767, 0, 32767};
	// The position passed does not change the answer; only the sample does.
	EXPECT_EQ(mask.maskValue(0, 0, 0, &samples[0]), 0);
	for (int i = 1; i < 4; ++i)
		EXPECT_EQ(mask.maskValue(i, 0, 0, &samples[i]), 255) << samples[i];
}

TEST(IntensityMask, FloatNanMasksNanOnly)
{
	const IntensityMask mask(PixelType::Float, std::numeric_limits<double>::quiet_NaN());
	// A NaN mask masks NaN of either sign, and infinity, zeros and 1 stay unmasked.
	const float samples[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
	                         std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1.0f};
	const std::uint8_t expected[] = {0, 0, 255, 255, 255, 255};
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(mask.maskValue(i, 0, 0, &samples[i]), expected[i]) << samples[i];

	// Zero masks both signed zeros (they compare equal), and never NaN.
	const IntensityMask zero(PixelType::Float, 0.0);
	EXPECT_EQ(zero.maskValue(0, 0, 0, &samples[3]), 0);
	EXPECT_EQ(zero.maskValue(0, 0, 0, &samples[4]), 0);
	EXPECT_EQ(zero.maskValue(0, 0, 0, &samples[0]), 255);
}

TEST(IntensityMask, HalfFloatsAreDecoded)
{
	struct Case
	{
		std::uint16_t bits;
		double value;  // NaN for NaN patterns
	};
	const Case cases[] = {{0x3C00, 1.0},       {0xC000, -2.0},         {0x0001, std::ldexp(1.0, -24)},
	                      {0x7BFF, 65504.0},   {0xFC00, -INFINITY},    {0x7E00, std::nan("")},
	                      {0x0000, 0.0},       {0x3555, (1.0 + 0x155 / 1024.0) / 4.0}};
	for (const Case& c : cases)
	{
		const IntensityMask mask(PixelType::HalfFloat, c.value);
		EXPECT_EQ(mask.maskValue(0, 0, 0, &c.bits), 0) << std::hex << c.bits;
		// Flipping one fraction bit gives a different value, e.g. 0x3C00 (1.0) becomes 0x3E00
		// (1.5), so the same mask must leave it unmasked.
		const std::uint16_t other = c.bits ^ 0x0200;  // another fraction
		EXPECT_EQ(mask.maskValue(0, 0, 0, &other), 255) << std::hex << c.bits;
	}
}

TEST(IntensityMask, RefusesUnknownPixelTypes)
{
	try
	{
		// A pixel type number outside the known ones throws, and the message names the number.
		IntensityMask mask(1234, 0);
		FAIL() << "no exception";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(), "IntensityMask: unknown pixel type 1234");
	}
	const IntensityMask mask(PixelType::UInt8, 0);
	// Given no pixel data, a value mask answers 255 (unmasked).
	EXPECT_EQ(mask.maskValue(0, 0, 0, nullptr), 255);
}

TEST(IntensityMask, QueryFormComparesTheFirstValueAsSinglePrecision)
{
	const IntensityMask zero(PixelType::Float, 0.0);
	EXPECT_EQ(zero.maskValue(Eigen::Vector3i(1, 2, 3), Eigen::Vector4f(0.0f, 5.0f, 0.0f, 0.0f)), 0);
	EXPECT_EQ(zero.maskValue(Eigen::Vector3i(1, 2, 3), Eigen::Vector4f(-0.0f, 0.0f, 0.0f, 0.0f)), 0);
	// The query form compares floats: 1e-30f is nonzero and stays unmasked, while -0.0f equals
	// 0.0f.
	EXPECT_EQ(zero.maskValue(Eigen::Vector3i(1, 2, 3), Eigen::Vector4f(1e-30f, 0.0f, 0.0f, 0.0f)), 255);
	const IntensityMask nan(PixelType::Float, std::nan(""));
	EXPECT_EQ(nan.maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f(std::nanf(""), 0, 0, 0)), 0);
	EXPECT_EQ(nan.maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f(1.0f, 0, 0, 0)), 255);
	// No float holds 0.1 exactly: it masks nothing, on the CPU and in GLSL.
	const IntensityMask tenth(PixelType::Double, 0.1);
	EXPECT_EQ(tenth.maskValue(Eigen::Vector3i(0, 0, 0), Eigen::Vector4f(0.1f, 0, 0, 0)), 255);
	// The shader body reduces to the literal test false, matching the CPU answer of 255.
	EXPECT_NE(tenth.glslFunction("m").find("return (false)"), std::string::npos);
}

TEST(IntensityMask, GlslFormNamesTheFunctionAndCarriesTheValueExactly)
{
	const IntensityMask mask(PixelType::Int16, -32768);
	ASSERT_EQ(mask.glMask(), &mask);
	// The value is written as float bits through uintBitsToFloat, so no decimal rounding enters
	// the shader.
	EXPECT_EQ(mask.glslFunction("mask3"),
	          "float mask3(ivec3 position, vec4 values)\n{\n\treturn (values.x == uintBitsToFloat(0xc7000000u)) ? 0.0 : "
	          "255.0;\n}\n");
	// A NaN value needs isnan in GLSL, since NaN never compares equal.
	EXPECT_NE(IntensityMask(PixelType::Float, std::nan("")).glslFunction("m").find("isnan(values.x)"), std::string::npos);
}

TEST(Mask, PositionOnlyMasksAnswerTheQueryFormWithoutSamples)
{
	class Checkerboard : public Mask
	{
	public:
		std::uint8_t maskValue(int x, int y, int, const void* pixel) const override
		{
			// Returns 1 whenever a pixel pointer is given, so a 0 or 255 from the query form shows
			// that it passed no pixel data.
			return pixel ? 1 : ((x + y) % 2 ? 0 : 255);
		}
	};
	const Checkerboard checkerboard;
	const Mask& mask = checkerboard;
	// (1, 0) has an odd x + y, giving 0; (1, 1) is even, giving 255.
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(1, 0, 0), Eigen::Vector4f::Zero()), 0);
	EXPECT_EQ(mask.maskValue(Eigen::Vector3i(1, 1, 0), Eigen::Vector4f::Zero()), 255);
	// A Mask with no GLSL form of its own reports none.
	EXPECT_EQ(mask.glMask(), nullptr);
}
