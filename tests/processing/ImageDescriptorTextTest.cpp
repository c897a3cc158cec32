/*
 * Checks the one-line text that describes an image descriptor and the name lookup for every pixel
 * type. The text gives the type's name with its code in brackets, the channel count (singular for
 * one), the three extents and the spacing in millimetres. A code outside the known types reads as
 * unknown.
 */
#include "processing/ImageDescriptorText.h"

#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

namespace Velquari::US
{
	TEST(ImageDescriptorText, NamesTypeChannelsExtentsAndSpacing)
	{
		ImageDescriptor iq(PixelType::Float, 128, 2048, 10, 2);
		iq.spacing = Eigen::Vector3d(0.3, 0.05, 1);
		EXPECT_EQ(imageDescriptorText(iq), "float (5126), 2 channels, 128 x 2048 x 10 pixels, spacing 0.3 x 0.05 x 1 mm");
		// A descriptor whose spacing is never set prints 1 x 1 x 1 mm.
		EXPECT_EQ(imageDescriptorText(ImageDescriptor(PixelType::UInt8, 4, 3, 1, 1)),
		          "uint8 (5121), 1 channel, 4 x 3 x 1 pixels, spacing 1 x 1 x 1 mm");
		EXPECT_EQ(imageDescriptorText(ImageDescriptor(9999, 1, 1, 1, 3)),
		          "unknown (9999), 3 channels, 1 x 1 x 1 pixels, spacing 1 x 1 x 1 mm");
	}

	TEST(ImageDescriptorText, NamesEveryPixelType)
	{
		const std::vector<std::pair<int, std::string>> rows = {
		    {PixelType::Int8, "int8"},   {PixelType::UInt8, "uint8"},   {PixelType::Int16, "int16"},
		    {PixelType::UInt16, "uint16"}, {PixelType::Int32, "int32"}, {PixelType::UInt32, "uint32"},
		    {PixelType::Float, "float"}, {PixelType::Double, "double"}, {PixelType::HalfFloat, "half float"},
		    {0, "unknown"}};
		for (const auto& [type, name] : rows)
			EXPECT_EQ(pixelTypeName(type), name) << type;
	}
}
