#include "BModeFigure.h"
#include "DisplayImage.h"

#include <velquari/Lib/Mask.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// 4 x 3 pixels, 4 mm wide and 6 mm deep (pixels of 1 x 2 mm), every grey level distinct,
		/// pixel (1, 1) masked (0).
		BModeImage knownImage()
		{
			BModeImage image;
			image.width = 4;
			image.height = 3;
			image.grey = {10, 30, 50, 70, 90, 0, 130, 150, 170, 190, 210, 250};
			image.left = -2;
			image.right = 2;
			image.top = 10;
			image.bottom = 16;
			image.dynamicRange = 50;
			return image;
		}

		int at(const Figure& f, int x, int y)
		{
			return f.grey[std::size_t(y) * std::size_t(f.layout.width) + std::size_t(x)];
		}
	}

	TEST(BModeFigure, ImageAreaKeepsTheAspectRatioAndTheGreyLevels)
	{
		const BModeImage image = knownImage();
		const Figure f = drawBModeFigure(image, 300);
		const FigureLayout& l = f.layout;
		ASSERT_EQ(f.grey.size(), std::size_t(l.width) * std::size_t(l.height));
		// The deeper side (6 mm) gets the 300 pixels, the lateral one 4/6 of them: square mm.
		EXPECT_EQ(l.imageHeight, 300);
		EXPECT_EQ(l.imageWidth, 200);
		ASSERT_GE(l.imageX, 1);
		ASSERT_GE(l.imageY, 1);
		ASSERT_LE(l.imageX + l.imageWidth, l.width);
		ASSERT_LE(l.imageY + l.imageHeight, l.height);

		// Each sample fills a 50 x 100 pixel cell with its own grey level, corners included.
		for (int y = 0; y < image.height; ++y)
			for (int x = 0; x < image.width; ++x)
			{
				const int expected = image.grey[std::size_t(y * image.width + x)];
				const int x0 = l.imageX + x * 50, y0 = l.imageY + y * 100;
				for (const auto& [dx, dy] : {std::pair{0, 0}, {49, 0}, {0, 99}, {49, 99}, {25, 50}})
					EXPECT_EQ(at(f, x0 + dx, y0 + dy), expected) << "sample " << x << ", " << y << " at +" << dx << ", +" << dy;
			}
		// The masked sample is black; so is the background right next to the image area.
		EXPECT_EQ(at(f, l.imageX + 75, l.imageY + 150), 0);
		EXPECT_EQ(at(f, l.imageX - 1, l.imageY + 250), 0);
		EXPECT_EQ(at(f, l.imageX + l.imageWidth, l.imageY + 250), 0);
		EXPECT_EQ(at(f, l.imageX + 180, l.imageY - 1), 0);
	}

	TEST(BModeFigure, BarRunsFromWhiteAtTheTopToBlackAtTheBottom)
	{
		const Figure f = drawBModeFigure(knownImage(), 300);
		const FigureLayout& l = f.layout;
		ASSERT_GT(l.barX, l.imageX + l.imageWidth);
		const int x = l.barX + l.barWidth / 2;
		EXPECT_EQ(at(f, x, l.barY), 255);
		EXPECT_EQ(at(f, x, l.barY + l.barHeight - 1), 0);
		EXPECT_NEAR(at(f, x, l.barY + l.barHeight / 2), 128, 1);
	}

	TEST(BModeFigure, RefusesImagesItCannotDraw)
	{
		struct Case
		{
			std::string name;
			void (*change)(BModeImage&);
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"no pixels", [](BModeImage& i) { i.width = 0; }, "a B-mode figure needs an image of at least one pixel"},
		    {"grey levels missing", [](BModeImage& i) { i.grey.pop_back(); },
		     "a B-mode figure of 4 x 3 pixels was given 11 grey levels"},
		    {"zero width", [](BModeImage& i) { i.right = i.left; },
		     "a B-mode figure needs a finite, positive extent; was given lateral -2 to -2 mm, depth 10 to 16 mm"},
		    {"upside down", [](BModeImage& i) { i.bottom = 0; },
		     "a B-mode figure needs a finite, positive extent; was given lateral -2 to 2 mm, depth 10 to 0 mm"},
		    {"not finite", [](BModeImage& i) { i.top = std::numeric_limits<double>::quiet_NaN(); },
		     "a B-mode figure needs a finite, positive extent; was given lateral -2 to 2 mm, depth nan to 16 mm"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			BModeImage image = knownImage();
			c.change(image);
			try
			{
				drawBModeFigure(image);
				ADD_FAILURE() << "no exception";
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_EQ(std::string(e.what()), c.message);
			}
			std::string error;
			EXPECT_FALSE(writeBModeFigure(image, OutputTarget{}, &error));
			EXPECT_EQ(error, c.message);
		}
	}

	TEST(BModeImageOf, FloatDecibelsAndEightBitGreyAsTheyAre)
	{
		const float nan = std::numeric_limits<float>::quiet_NaN();
		ImageDescriptor d(PixelType::Float, 5, 1, 1, 1);
		auto decibels = std::make_unique<TypedImage<float>>(d);
		const float values[] = {-50, 0, -25, nan, -80};
		for (int x = 0; x < 5; ++x)
			decibels->at(x, 0) = values[x];
		SharedImageSet set;
		const SharedImage image(std::move(decibels));
		const auto shown = bmodeImage(image, set, 50);
		ASSERT_TRUE(shown);
		// (dB + 50) / 50 * 255, rounded; NaN (masked) black; below the range black.
		EXPECT_EQ(shown->grey, (std::vector<std::uint8_t>{0, 255, 128, 0, 0}));
		EXPECT_DOUBLE_EQ(shown->dynamicRange, 50);
		// Float images are decibels only when a dynamic range is known.
		EXPECT_FALSE(bmodeImage(image, set, std::numeric_limits<double>::quiet_NaN()));

		ImageDescriptor g(PixelType::UInt8, 3, 1, 1, 1);
		auto grey = std::make_unique<TypedImage<std::uint8_t>>(g);
		grey->at(0, 0) = 7;
		grey->at(1, 0) = 153;
		grey->at(2, 0) = 255;
		const auto greyShown = bmodeImage(SharedImage(std::move(grey)), set, std::numeric_limits<double>::quiet_NaN());
		ASSERT_TRUE(greyShown);
		EXPECT_EQ(greyShown->grey, (std::vector<std::uint8_t>{7, 153, 255}));

		// Two channels (IQ) and int16 (beamformed RF) are no B-mode images.
		EXPECT_FALSE(bmodeImage(SharedImage(MemImage::create(ImageDescriptor(PixelType::UInt8, 3, 1, 1, 2))), set, 50));
		EXPECT_FALSE(bmodeImage(SharedImage(MemImage::create(ImageDescriptor(PixelType::Int16, 3, 1, 1, 1))), set, 50));
	}

	TEST(BModeImageOf, ExtentInMillimetresFromTheFrameGeometry)
	{
		ImageDescriptor d(PixelType::UInt8, 40, 60, 1, 1);
		d.spacing = Eigen::Vector3d(0.5, 0.5, 1);
		SharedImageSet set;
		SharedImage image(MemImage::create(d));

		// No geometry: centred laterally, from depth 0.
		auto shown = bmodeImage(image, set, 50);
		ASSERT_TRUE(shown);
		EXPECT_DOUBLE_EQ(shown->left, -10);
		EXPECT_DOUBLE_EQ(shown->right, 10);
		EXPECT_DOUBLE_EQ(shown->top, 0);
		EXPECT_DOUBLE_EQ(shown->bottom, 30);

		// Scan-converted: a 20 x 30 mm image centred on the origin of image coordinates, where the
		// probe's origin lies at (1, -12): the probe frame is shifted by (-1, 12).
		auto converted = std::make_unique<FrameGeometryLinear>(20, 30, 0);
		converted->setImgDesc(d);
		converted->setOffset({1, -12});
		set.components().add(std::make_unique<FrameGeometryMetadata>(std::move(converted)));
		shown = bmodeImage(image, set, 50);
		ASSERT_TRUE(shown);
		EXPECT_DOUBLE_EQ(shown->left, -11);
		EXPECT_DOUBLE_EQ(shown->right, 9);
		EXPECT_DOUBLE_EQ(shown->top, -3);
		EXPECT_DOUBLE_EQ(shown->bottom, 27);

		// A linear pre-scan image (the image's own geometry comes first): 40 columns over 20 mm and
		// 60 rows over 30 mm, pixels tiling the frame, so the image spans the frame exactly.
		auto prescan = std::make_unique<FrameGeometryLinear>(20, 30, 0);
		prescan->setImgDescPrescan(d);
		image.components().add(std::make_unique<FrameGeometryMetadata>(std::move(prescan)));
		shown = bmodeImage(image, set, 50);
		ASSERT_TRUE(shown);
		EXPECT_NEAR(shown->left, -10, 1e-9);
		EXPECT_NEAR(shown->right, 10, 1e-9);
		EXPECT_NEAR(shown->top, 0, 1e-9);
		EXPECT_NEAR(shown->bottom, 30, 1e-9);
	}
}
