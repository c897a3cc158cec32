/*
 * Checks ImageProcessing's zero padding and cropping on a small 2-channel int16 image in which
 * every sample encodes its own position. This lets each output sample be traced to the input
 * sample it came from. createPadded takes a mode plus the amounts added before and after the image
 * on each axis; createCropped takes a region origin and size. Both must refuse regions or amounts
 * the image cannot provide.
 */
#include <velquari/Lib/ImageProcessing.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

using namespace Velquari;

namespace
{
	/// A 2-channel int16 image whose samples encode their position.
	std::unique_ptr<TypedImage<std::int16_t>> coded(int width, int height, int slices)
	{
		auto image = std::make_unique<TypedImage<std::int16_t>>(ImageDescriptor(PixelType::Int16, width, height, slices, 2));
		image->setSpacing({0.5, 2.0, 3.0});
		// Sample = 1 + x + 10y + 100z + 1000c, e.g. (2, 3, 1, 1) gives 1133; the added 1 keeps
		// every sample nonzero, so none can be mistaken for padding.
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					for (int c = 0; c < 2; ++c)
						image->at(x, y, z, c) = std::int16_t(1 + x + 10 * y + 100 * z + 1000 * c);
		return image;
	}
}

TEST(ImageProcessing, PaddingPlacesTheImageAmongZeros)
{
	const auto image = coded(3, 4, 2);
	// The first vector pads before and the second after: the sizes become 3+1+0, 4+0+3 and 2+2+1,
	// that is 4, 7 and 5.
	const auto padded = ImageProcessing::createPadded(*image, ImageProcessing::PaddingMode::Zero, {1, 0, 2}, {0, 3, 1});
	const ImageDescriptor& d = padded->descriptor();
	ASSERT_EQ(d.dimensions(), Eigen::Vector3i(4, 7, 5));
	EXPECT_EQ(d.channels, 2);
	EXPECT_EQ(d.pixelType, PixelType::Int16);
	EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 2.0, 3.0));
	const auto& out = static_cast<const TypedImage<std::int16_t>&>(*padded);
	for (int z = 0; z < 5; ++z)
		for (int y = 0; y < 7; ++y)
			for (int x = 0; x < 4; ++x)
				for (int c = 0; c < 2; ++c)
				{
					// The image occupies x 1..3, y 0..3 and z 2..3; every other sample must be
					// zero.
					const bool inside = x >= 1 && y < 4 && z >= 2 && z < 4;
					const int want = inside ? image->at(x - 1, y, z - 2, c) : 0;
					ASSERT_EQ(out.at(x, y, z, c), want) << x << ", " << y << ", " << z << ", " << c;
				}
}

TEST(ImageProcessing, CroppingKeepsTheRegion)
{
	const auto image = coded(5, 6, 3);
	// Origin (1, 2, 1) and size (3, 4, 2), so output (x, y, z) reads input (x+1, y+2, z+1).
	const auto cropped = ImageProcessing::createCropped(*image, {1, 2, 1}, {3, 4, 2});
	ASSERT_EQ(cropped->descriptor().dimensions(), Eigen::Vector3i(3, 4, 2));
	const auto& out = static_cast<const TypedImage<std::int16_t>&>(*cropped);
	for (int z = 0; z < 2; ++z)
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 3; ++x)
				for (int c = 0; c < 2; ++c)
					ASSERT_EQ(out.at(x, y, z, c), image->at(x + 1, y + 2, z + 1, c));
}

TEST(ImageProcessing, RegionsOutsideTheImageAndNegativePaddingsAreRefused)
{
	const auto image = coded(5, 6, 3);
	// Starting at x 3 with width 3 ends at 6, past the 5-pixel width.
	EXPECT_THROW(ImageProcessing::createCropped(*image, {3, 0, 0}, {3, 6, 3}), std::invalid_argument);
	// A negative origin, a zero-width region, a negative padding and a mode value other than Zero
	// are each refused the same way.
	EXPECT_THROW(ImageProcessing::createCropped(*image, {-1, 0, 0}, {1, 1, 1}), std::invalid_argument);
	EXPECT_THROW(ImageProcessing::createCropped(*image, {0, 0, 0}, {0, 1, 1}), std::invalid_argument);
	EXPECT_THROW(ImageProcessing::createPadded(*image, ImageProcessing::PaddingMode::Zero, {0, -1, 0}, {0, 0, 0}),
	             std::invalid_argument);
	EXPECT_THROW(ImageProcessing::createPadded(*image, ImageProcessing::PaddingMode(1), {0, 0, 0}, {0, 0, 0}),
	             std::invalid_argument);
}
