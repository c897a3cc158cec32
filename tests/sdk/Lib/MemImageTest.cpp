/*
 * Checks the in-memory image types. MemImage::create picks a TypedImage of the element type named
 * by a descriptor's pixel type. It returns null for unknown types and invalid shapes, and throws
 * when the byte count exceeds addressable memory; the TypedImage constructor throws for every bad
 * descriptor. Typed tests repeat the zero fill, layout and clone checks for each of eight element
 * types, while plain tests cover half floats, empty images, byte-wise equality and value copies.
 * Samples are laid out with the channel fastest, then x, y and z, which the addressing test walks
 * by hand.
 */
#include <velquari/Lib/MemImage.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace Velquari
{
	namespace
	{
		/// A pattern that differs between neighbouring samples for every element type.
		template <class T>
		T sampleValue(std::size_t n)
		{
			// Gives 1 to 97, which fits every element type including int8_t and is never the zero
			// that create fills with; n and n + 1 always differ, e.g. n = 96 gives 97 and n = 97
			// wraps back to 1.
			return T(n % 97 + 1);
		}

		// The fixture's descriptor is 5 x 3 pixels, 4 slices and 3 channels, 180 samples; a test
		// may change it before building an image, as the clone test does with spacing.
		template <class T>
		class TypedMemImageTest : public ::testing::Test
		{
		protected:
			// Odd extents on every axis and several channels, so that swapped strides show.
			ImageDescriptor desc{pixelTypeOf<T>(), 5, 3, 4, 3};
		};

		using PixelElements =
		    ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, float, double>;
		// Instantiates every TYPED_TEST below once per element type in PixelElements, with
		// TypeParam bound to it; pixelTypeOf<T>() in the fixture makes the descriptor's pixel type
		// match.
		TYPED_TEST_SUITE(TypedMemImageTest, PixelElements);

		TYPED_TEST(TypedMemImageTest, createMakesAZeroFilledTypedImageOfTheRightSize)
		{
			using T = TypeParam;
			auto image = MemImage::create(this->desc);
			ASSERT_NE(image, nullptr);
			// dynamic_cast checks the concrete type of the returned image: a TypedImage of another
			// element type gives null here.
			auto* typed = dynamic_cast<TypedImage<T>*>(image.get());
			ASSERT_NE(typed, nullptr) << "create returned another element type";
			EXPECT_EQ(image->descriptor(), this->desc);
			// 5 wide x 3 high x 4 slices x 3 channels = 180 samples, so 180 * sizeof(T) bytes,
			// e.g. 1440 for double.
			const std::size_t samples = 5 * 3 * 4 * 3;
			EXPECT_EQ(typed->size(), samples);
			EXPECT_EQ(image->byteSize(), samples * sizeof(T));
			EXPECT_EQ(image->byteSize(), this->desc.byteSize());
			EXPECT_EQ(this->desc.typeSize(), int(sizeof(T)));
			for (std::size_t n = 0; n < samples; ++n)
				ASSERT_EQ(typed->pointer()[n], T(0)) << "sample " << n << " is not zero";
		}

		TYPED_TEST(TypedMemImageTest, atAddressesSamplesWithXFastestAndChannelsInterleaved)
		{
			using T = TypeParam;
			TypedImage<T> image(this->desc);
			// The memory order walked by hand: z, then y, then x, then the channel.
			std::size_t n = 0;
			for (int z = 0; z < 4; ++z)
				for (int y = 0; y < 3; ++y)
					for (int x = 0; x < 5; ++x)
						for (int k = 0; k < 3; ++k, ++n)
						{
							// Both the address and the stored value are checked, so a wrong stride
							// shows as a wrong address before a value could hide it.
							ASSERT_EQ(&image.at(x, y, z, k), image.pointer() + n) << x << "," << y << "," << z << "," << k;
							image.at(x, y, z, k) = sampleValue<T>(n);
						}
			ASSERT_EQ(n, image.size());
			const TypedImage<T>& constImage = image;
			for (std::size_t i = 0; i < n; ++i)
				ASSERT_EQ(constImage.pointer()[i], sampleValue<T>(i)) << "sample " << i;
			// The last channel of the last pixel of the last slice is the last of the 180 samples,
			// at offset 179.
			EXPECT_EQ(&constImage.at(4, 2, 3, 2), constImage.pointer() + n - 1);
		}

		TYPED_TEST(TypedMemImageTest, cloneIsAnEqualIndependentImageOfTheSameType)
		{
			using T = TypeParam;
			// A spacing other than the default, so the clone must carry the whole descriptor and
			// not just the extents.
			this->desc.spacing = Eigen::Vector3d(0.1, 0.25, 2.0);
			TypedImage<T> image(this->desc);
			for (std::size_t n = 0; n < image.size(); ++n)
				image.pointer()[n] = sampleValue<T>(n);

			auto copy = image.clone();
			ASSERT_NE(copy, nullptr);
			auto* typed = dynamic_cast<TypedImage<T>*>(copy.get());
			ASSERT_NE(typed, nullptr);
			EXPECT_EQ(copy->descriptor().spacing, this->desc.spacing);
			EXPECT_TRUE(*copy == image);
			// Distinct data pointers show the clone has its own buffer rather than the original's.
			EXPECT_NE(copy->data(), image.data());

			typed->at(2, 1, 3, 1) = T(0);
			// The original keeps its value: with x fastest and 3 channels the sample sits at (2 +
			// 1 * 5 + 3 * 15) * 3 + 1 = 157, so it still holds sampleValue(157) = 61.
			EXPECT_EQ(image.at(2, 1, 3, 1), sampleValue<T>(image.descriptor().index(2, 1, 3) * 3 + 1));
			// Changing one sample is enough to make the images unequal.
			EXPECT_TRUE(*copy != image);
		}

		TEST(MemImageTest, halfFloatIsStoredAsRawWords)
		{
			// HalfFloat has no native element type, so create stores it in a TypedImage<uint16_t>
			// while the descriptor keeps the half float code.
			ImageDescriptor desc(PixelType::HalfFloat, 3, 2, 1, 2);
			auto image = MemImage::create(desc);
			ASSERT_NE(image, nullptr);
			auto* words = dynamic_cast<TypedImage<std::uint16_t>*>(image.get());
			ASSERT_NE(words, nullptr);
			EXPECT_EQ(image->descriptor().pixelType, PixelType::HalfFloat);
			// 3 x 2 pixels, 1 slice, 2 channels, 2 bytes per word: 24 bytes.
			EXPECT_EQ(image->byteSize(), 3u * 2u * 2u * 2u);

			words->at(2, 1, 0, 1) = 0x3C00; // 1.0 as a half float
			auto copy = image->clone();
			ASSERT_NE(dynamic_cast<TypedImage<std::uint16_t>*>(copy.get()), nullptr);
			EXPECT_EQ(copy->descriptor().pixelType, PixelType::HalfFloat);
			EXPECT_TRUE(*copy == *image);
			// Same bytes but another pixel type: not the same image.
			TypedImage<std::uint16_t> asUInt16(ImageDescriptor(PixelType::UInt16, 3, 2, 1, 2));
			// asUInt16 has the same extents and channel count, so the byte sizes match and memcpy
			// fills every word.
			std::memcpy(asUInt16.data(), image->data(), image->byteSize());
			EXPECT_TRUE(asUInt16 != *image);
		}

		TEST(MemImageTest, createRefusesUnknownTypesAndInvalidShapes)
		{
			// Each case is refused with null, not an exception: pixel types 0 and 5127 are no
			// known codes, extents are below 0, channels below 1, or INT_MIN on both axes.
			const ImageDescriptor cases[] = {
			    ImageDescriptor(0, 2, 2),
			    ImageDescriptor(5127, 2, 2),
			    ImageDescriptor(PixelType::Float, -1, 2),
			    ImageDescriptor(PixelType::Float, 2, -1),
			    ImageDescriptor(PixelType::Float, 2, 2, -3),
			    ImageDescriptor(PixelType::Float, 2, 2, 1, 0),
			    ImageDescriptor(PixelType::Float, 2, 2, 1, -2),
			    ImageDescriptor(PixelType::UInt8, INT_MIN, INT_MIN),
			};
			for (const auto& d : cases)
				EXPECT_EQ(MemImage::create(d), nullptr)
				    << "type " << d.pixelType << ", " << d.width << " x " << d.height << " x " << d.slices << " x "
				    << d.channels;
		}

		TEST(MemImageTest, emptyExtentsMakeAnEmptyImage)
		{
			// A zero width is valid because extents may be 0; the image has no bytes, yet still
			// clones and compares equal.
			auto image = MemImage::create(ImageDescriptor(PixelType::Double, 0, 7, 3, 2));
			ASSERT_NE(image, nullptr);
			EXPECT_EQ(image->byteSize(), 0u);
			auto copy = image->clone();
			ASSERT_NE(copy, nullptr);
			EXPECT_TRUE(*copy == *image);
		}

		TEST(MemImageTest, sizesBeyondMemoryAddressesAreRefused)
		{
			struct Case
			{
				ImageDescriptor desc;
				std::string message;
			};
			const Case cases[] = {
			    // 2^124 bytes: wraps any 64-bit product.
			    {ImageDescriptor(PixelType::Double, INT_MAX, INT_MAX, INT_MAX, INT_MAX),
			     "MemImage: 2147483647 x 2147483647 x 2147483647 pixels x 2147483647 channels x 8 bytes per sample "
			     "exceed the addressable memory"},
			    // Exactly 2^64 bytes: wraps to 0.
			    {ImageDescriptor(PixelType::UInt32, 1 << 20, 1 << 20, 1 << 20, 1 << 2),
			     "MemImage: 1048576 x 1048576 x 1048576 pixels x 4 channels x 4 bytes per sample exceed the "
			     "addressable memory"},
			    // 2^63 bytes: fits in 64 bits but not in a vector.
			    {ImageDescriptor(PixelType::UInt8, 1 << 21, 1 << 21, 1 << 21),
			     "MemImage: 2097152 x 2097152 x 2097152 pixels x 1 channels x 1 bytes per sample exceed the "
			     "addressable memory"},
			};
			// These shapes are valid, so create throws invalid_argument with the full product in
			// the message instead of returning null; a create that returns normally is a failure.
			for (const auto& c : cases)
			{
				try
				{
					MemImage::create(c.desc);
					ADD_FAILURE() << "no exception for " << c.message;
				}
				catch (const std::invalid_argument& e)
				{
					EXPECT_EQ(std::string(e.what()), c.message);
				}
			}
			// The TypedImage constructor refuses the 2^63-byte image the same way.
			EXPECT_THROW(TypedImage<std::uint8_t>(ImageDescriptor(PixelType::UInt8, 1 << 21, 1 << 21, 1 << 21)),
			             std::invalid_argument);
		}

		TEST(MemImageTest, constructingATypedImageChecksTheDescriptor)
		{
			struct Case
			{
				std::function<void()> construct;
				std::string message;
			};
			// An element type that has a pixel type of its own needs that exact code; char has
			// none, so only its size is compared, and Int16's two bytes fail. Unknown types and
			// bad shapes give the same messages as MemImage.
			const Case cases[] = {
			    {[] { TypedImage<float>(ImageDescriptor(PixelType::Int32, 2, 2)); },
			     "TypedImage: pixel type 5124 does not match the element type's pixel type 5126"},
			    {[] { TypedImage<float>(ImageDescriptor(PixelType::UInt8, 2, 2)); },
			     "TypedImage: pixel type 5121 does not match the element type's pixel type 5126"},
			    {[] { TypedImage<std::int16_t>(ImageDescriptor(PixelType::HalfFloat, 2, 2)); },
			     "TypedImage: pixel type 5131 does not match the element type's pixel type 5122"},
			    {[] { TypedImage<char>(ImageDescriptor(PixelType::Int16, 2, 2)); },
			     "TypedImage: pixel type 5122 does not match the size of the element type"},
			    {[] { TypedImage<float>(ImageDescriptor(5127, 2, 2)); }, "MemImage: unknown pixel type 5127"},
			    {[] { TypedImage<float>(ImageDescriptor(PixelType::Float, 2, -2)); },
			     "MemImage: invalid shape 2 x -2 x 1 with 1 channels; extents must be >= 0 and channels >= 1"},
			    {[] { TypedImage<float>(ImageDescriptor(PixelType::Float, 2, 2, 1, 0)); },
			     "MemImage: invalid shape 2 x 2 x 1 with 0 channels; extents must be >= 0 and channels >= 1"},
			};
			for (const auto& c : cases)
			{
				try
				{
					c.construct();
					ADD_FAILURE() << "no exception for " << c.message;
				}
				catch (const std::invalid_argument& e)
				{
					EXPECT_EQ(std::string(e.what()), c.message);
				}
			}
			// Element types beyond the pixel types are checked by size.
			TypedImage<char> bytes(ImageDescriptor(PixelType::Int8, 2, 2));
			// Int8 has char's one-byte size, so 2 x 2 gives 4 samples.
			EXPECT_EQ(bytes.size(), 4u);
		}

		TEST(MemImageTest, equalityComparesDescriptorSpacingAndBytes)
		{
			// Both start zero-filled with the default spacing, so they compare equal.
			TypedImage<float> a(ImageDescriptor(PixelType::Float, 4, 2));
			TypedImage<float> b(ImageDescriptor(PixelType::Float, 4, 2));
			EXPECT_TRUE(a == b);

			// -0.0f == 0.0f as floats, but their bytes differ in the sign bit, and the images
			// compare bytes.
			b.at(3, 1) = -0.0f; // compares bytes: -0 is not +0
			EXPECT_TRUE(a != b);
			b.at(3, 1) = 0.0f;
			ASSERT_TRUE(a == b);

			// Spacing is part of equality but not of the extents, which stay 4 x 2 x 1.
			b.setSpacing(Eigen::Vector3d(1, 0.5, 1));
			EXPECT_TRUE(a != b);
			EXPECT_EQ(b.descriptor().dimensions(), Eigen::Vector3i(4, 2, 1));
			// Setting spacing back to ones restores equality, so ones are the default spacing.
			b.setSpacing(Eigen::Vector3d::Ones());
			ASSERT_TRUE(a == b);

			// Same byte count, other shape.
			TypedImage<float> c(ImageDescriptor(PixelType::Float, 2, 4));
			// c (2 x 4) and d (4 x 1 with 2 channels) hold the same 8 floats, 32 bytes, as a, yet
			// differ in shape.
			EXPECT_TRUE(a != c);
			TypedImage<float> d(ImageDescriptor(PixelType::Float, 4, 1, 1, 2));
			EXPECT_TRUE(a != d);
		}

		TEST(MemImageTest, typedImagesCopyByValue)
		{
			TypedImage<double> a(ImageDescriptor(PixelType::Double, 3, 1));
			a.at(1, 0) = 2.5;
			// Copy construction copies the samples: writing b leaves a as it was.
			TypedImage<double> b = a;
			b.at(1, 0) = 7.0;
			EXPECT_EQ(a.at(1, 0), 2.5);
			EXPECT_EQ(b.at(1, 0), 7.0);
		}
	}
}
