/*
 * Checks ImageDescriptor validity and its texture-to-image matrix. A valid descriptor needs a
 * known pixel type and positive extents and channels, and a default-constructed one is not valid.
 * The matrix maps normalised texture coordinates, where 0 to 1 spans the image, to millimetres
 * centred on the image, scaled by the spacing.
 */
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

using namespace Velquari;

TEST(ImageDescriptorGeometry, ValidDescriptorsDescribeAnImage)
{
	EXPECT_FALSE(ImageDescriptor().isValid());
	EXPECT_TRUE(ImageDescriptor(PixelType::Int16, 1, 1).isValid());
	EXPECT_TRUE(ImageDescriptor(PixelType::HalfFloat, 3, 4, 5, 4).isValid());
	EXPECT_FALSE(ImageDescriptor(PixelType::Float, 0, 4).isValid());
	EXPECT_FALSE(ImageDescriptor(PixelType::Float, 4, -1).isValid());
	EXPECT_FALSE(ImageDescriptor(PixelType::Float, 4, 4, 0).isValid());
	EXPECT_FALSE(ImageDescriptor(PixelType::Float, 4, 4, 1, 0).isValid());
	// 1234 is not a known pixel type, so the descriptor is invalid despite its good extents.
	EXPECT_FALSE(ImageDescriptor(1234, 4, 4).isValid());
}

TEST(ImageDescriptorGeometry, TextureCoordinatesMapToMillimetresAroundTheCentre)
{
	ImageDescriptor d(PixelType::Float, 40, 61, 3);
	d.spacing = {0.5, 0.25, 2.0};
	const Eigen::Matrix4d m = d.textureToImageMatrix();
	// Texel (x, y, z) has its centre at ((x + 0.5) / W, ...) and lies at (x + 0.5 - W / 2) * spacing.
	for (const Eigen::Vector3i& texel : {Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(39, 60, 2), Eigen::Vector3i(7, 30, 1)})
	{
		// Worked example for texel (0, 0, 0): the x coordinate is 0.5 / 40 = 0.0125. It must map
		// to (0.5 - 20) × 0.5 = -9.75 mm, and likewise on y and z with their own extents and
		// spacings.
		const Eigen::Vector3d centre = (texel.cast<double>() + Eigen::Vector3d::Constant(0.5))
		                                   .cwiseQuotient(d.dimensions().cast<double>());
		const Eigen::Vector4d mm = m * Eigen::Vector4d(centre.x(), centre.y(), centre.z(), 1.0);
		for (int axis = 0; axis < 3; ++axis)
			EXPECT_DOUBLE_EQ(mm[axis], (texel[axis] + 0.5 - d.dimensions()[axis] / 2.0) * d.spacing[axis]);
		EXPECT_EQ(mm[3], 1.0);
	}
	// The texture centre (0.5, 0.5, 0.5) maps to the origin.
	EXPECT_EQ((m * Eigen::Vector4d(0.5, 0.5, 0.5, 1)).head<3>(), Eigen::Vector3d::Zero());
}
