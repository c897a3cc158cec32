/*
 * Checks the pixel type codes and the three functions on them: pixelTypeSize, isKnownPixelType and
 * visitPixelType, which calls a generic callable with a tag whose type member is the code's
 * element type. Every known code is checked against its size and element type. A list of unknown
 * codes is checked for size 0, for being unknown and for never being visited. HalfFloat is known
 * and sized but has no element type, so it is never visited.
 */
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <typeinfo>

namespace Velquari
{
	namespace
	{
		struct PixelTypeCase
		{
			int code;
			int size;
			const std::type_info* element; // null: not visited
		};

		// Nine known codes; HalfFloat is the only one with a null element.
		const PixelTypeCase kPixelTypes[] = {
		    {PixelType::Int8, 1, &typeid(std::int8_t)},     {PixelType::UInt8, 1, &typeid(std::uint8_t)},
		    {PixelType::Int16, 2, &typeid(std::int16_t)},   {PixelType::UInt16, 2, &typeid(std::uint16_t)},
		    {PixelType::Int32, 4, &typeid(std::int32_t)},   {PixelType::UInt32, 4, &typeid(std::uint32_t)},
		    {PixelType::Float, 4, &typeid(float)},          {PixelType::Double, 8, &typeid(double)},
		    {PixelType::HalfFloat, 2, nullptr},
		};

		// Neighbours of the known codes and other plausible mistakes.
		const int kUnknownCodes[] = {0, -1, 5119, 5127, 5128, 5129, 5132, 5126 + 65536};

		// Fixes the numeric values that other tests and error messages rely on, e.g. Float is
		// 0x1406 = 5126.
		TEST(PixelTypeTest, codesAreTheHostsOpenGlTypeCodes)
		{
			EXPECT_EQ(PixelType::Int8, 0x1400);
			EXPECT_EQ(PixelType::UInt8, 0x1401);
			EXPECT_EQ(PixelType::Int16, 0x1402);
			EXPECT_EQ(PixelType::UInt16, 0x1403);
			EXPECT_EQ(PixelType::Int32, 0x1404);
			EXPECT_EQ(PixelType::UInt32, 0x1405);
			EXPECT_EQ(PixelType::Float, 0x1406);
			EXPECT_EQ(PixelType::Double, 0x140A);
			EXPECT_EQ(PixelType::HalfFloat, 0x140B);
		}

		TEST(PixelTypeTest, sizeAndKnownness)
		{
			for (const auto& c : kPixelTypes)
			{
				EXPECT_EQ(pixelTypeSize(c.code), c.size) << "pixel type " << c.code;
				EXPECT_TRUE(isKnownPixelType(c.code)) << "pixel type " << c.code;
			}
			for (int code : kUnknownCodes)
			{
				// Unknown codes have size 0, including 5126 + 65536, whose low 16 bits equal
				// Float's code.
				EXPECT_EQ(pixelTypeSize(code), 0) << "pixel type " << code;
				EXPECT_FALSE(isKnownPixelType(code)) << "pixel type " << code;
			}
		}

		TEST(PixelTypeTest, visitDispatchesEveryTypedCodeToItsElementType)
		{
			for (const auto& c : kPixelTypes)
			{
				int calls = 0;
				const std::type_info* seen = nullptr;
				int seenCode = 0;
				int seenSize = 0;
				// The lambda records what it was instantiated with, and calls counts invocations
				// so that a double dispatch would be caught.
				const bool visited = visitPixelType(c.code, [&](auto tag) {
					using T = typename decltype(tag)::type;
					++calls;
					seen = &typeid(T);
					// Round trip: the visited element type must map back through pixelTypeOf to
					// the same code.
					seenCode = pixelTypeOf<T>();
					seenSize = int(sizeof(T));
				});
				if (!c.element)
				{
					EXPECT_FALSE(visited) << "pixel type " << c.code;
					EXPECT_EQ(calls, 0) << "pixel type " << c.code;
					continue;
				}
				EXPECT_TRUE(visited) << "pixel type " << c.code;
				ASSERT_EQ(calls, 1) << "pixel type " << c.code;
				EXPECT_EQ(*seen, *c.element) << "pixel type " << c.code;
				EXPECT_EQ(seenCode, c.code) << "pixelTypeOf does not invert the visit for " << c.code;
				EXPECT_EQ(seenSize, c.size) << "pixel type " << c.code;
			}
		}

		TEST(PixelTypeTest, visitRefusesUnknownCodesWithoutCalling)
		{
			for (int code : kUnknownCodes)
			{
				int calls = 0;
				// For an unknown code the callable must not run at all before false is returned.
				EXPECT_FALSE(visitPixelType(code, [&](auto) { ++calls; })) << "pixel type " << code;
				EXPECT_EQ(calls, 0) << "pixel type " << code;
			}
		}
	}
}
