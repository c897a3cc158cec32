/*
 * Tests of computeOutputGeometry, which turns a pre-scan image, its frame geometry and ultrasound
 * metadata into a new geometry and metadata, or two nulls on failure. The tests cover sizing from
 * the pre-scan y spacing over the frame bounds, preferring the geometry's own pre-scan descriptor
 * to the image's, geometries in probe coordinates, the inverse path taken when the metadata is
 * already scan converted, and refused spacings. LogCapture records what each call logs, so the
 * tests can check for silence or for an exact warning or error under kCategory.
 */
#include "bmode/ScanConversionGeometry.h"

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryLinear.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Velquari;
using namespace Velquari::US;

namespace
{
	// Category that every expected warning and error below is logged under.
	constexpr const char* kCategory = "ScanConversionUltrafastImaging";

	// Builds a pre-scan image whose y spacing is the value the sizing reads; the tests set x to
	// 1.0 mm so a wrong axis would show.
	SharedImage prescanImage(int pixelType, int width, int height, int slices, const Eigen::Vector3d& spacing)
	{
		auto mem = MemImage::create(ImageDescriptor(pixelType, width, height, slices));
		mem->setSpacing(spacing);
		return SharedImage(std::move(mem));
	}

	// The flag picks the direction: false asks for scan conversion, true for the inverse; depthEnd
	// matches the 30.2 mm frame used by most tests.
	UltrasoundMetadata metadata(bool scanConverted)
	{
		UltrasoundMetadata m;
		m.mode = 6;
		m.depthEnd = 30.2;
		m.scanConverted = scanConverted;
		return m;
	}
}

TEST(ComputeOutputGeometry, SizesTheImageFromThePrescanSpacingOverTheBounds)
{
	// 0.5 mm spacing over 20 x 30.2 mm: 40 x 61 pixels (30.2 / 0.5 = 60.4 goes up to 61).
	const FrameGeometryLinear input(20, 30.2);
	const SharedImage image = prescanImage(PixelType::Int16, 128, 400, 3, {1.0, 0.5, 1.0});
	Testing::LogCapture log;
	const auto [geometry, meta] = computeOutputGeometry(image, input, metadata(false));
	ASSERT_NE(geometry, nullptr);
	ASSERT_NE(meta, nullptr);

	const ImageDescriptor& d = geometry->imgDesc();
	EXPECT_EQ(d.dimensions(), Eigen::Vector3i(40, 61, 3));
	// Both output axes take the 0.5 mm y spacing, not the 1.0 mm x spacing; z keeps the image's
	// 1.0.
	EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.5, 1.0));
	EXPECT_EQ(d.pixelType, PixelType::Int16);
	EXPECT_EQ(d.channels, 1);
	// With no pre-scan descriptor on the geometry, the image's descriptor is recorded as the
	// pre-scan one.
	EXPECT_EQ(geometry->imgDescPrescan(), image.descriptor());
	// The frame sits centred on the image.
	EXPECT_EQ(geometry->offset(), Eigen::Vector2d(0.0, -15.1));
	const FrameGeometry::Bounds bounds = geometry->bounds();
	EXPECT_NEAR(bounds.min.x() + bounds.max.x(), 0.0, 1e-12);
	EXPECT_NEAR(bounds.min.y() + bounds.max.y(), 0.0, 1e-12);
	EXPECT_TRUE(meta->scanConverted);
	EXPECT_EQ(meta->depthEnd, 30.2);
	EXPECT_TRUE(log.entries().empty());

	// The inputs are not changed.
	EXPECT_FALSE(input.imgDesc().isValid());
	EXPECT_FALSE(input.imgDescPrescan().isValid());
	EXPECT_EQ(input.offset(), Eigen::Vector2d::Zero());
}

TEST(ComputeOutputGeometry, ThePrescanDescriptorOfTheGeometryWinsOverTheImages)
{
	FrameGeometryConvex input(40, 30, 60);
	ImageDescriptor prescan(PixelType::Float, 64, 256, 1);
	prescan.spacing = {1.0, 0.25, 1.0};
	input.setImgDescPrescan(prescan);
	const SharedImage image = prescanImage(PixelType::Float, 64, 256, 1, {1.0, 0.75, 1.0});
	const auto [geometry, meta] = computeOutputGeometry(image, input, metadata(false));
	ASSERT_NE(geometry, nullptr);
	const FrameGeometry::Bounds b = input.bounds();
	// Sizing uses the geometry's 0.25 mm y spacing, not the image's 0.75 mm, on both axes.
	EXPECT_EQ(geometry->imgDesc().width, int(std::ceil(b.width() / 0.25)));
	EXPECT_EQ(geometry->imgDesc().height, int(std::ceil(b.height() / 0.25)));
	EXPECT_EQ(geometry->imgDesc().spacing, Eigen::Vector3d(0.25, 0.25, 1.0));
}

TEST(ComputeOutputGeometry, GeometriesOutsideImageCoordinatesAreConvertedOrWarnedAbout)
{
	const SharedImage image = prescanImage(PixelType::Float, 32, 100, 1, {1.0, 0.5, 1.0});
	FrameGeometryLinear probe(20, 30);
	probe.setCoordinateSystem(FrameGeometry::kProbeCoordinateSystem);
	{
		// With an image descriptor: converted into image coordinates, frame centred.
		FrameGeometryLinear given = probe;
		given.setImgDesc(ImageDescriptor(PixelType::Float, 100, 100));
		Testing::LogCapture log;
		const auto [geometry, meta] = computeOutputGeometry(image, given, metadata(false));
		ASSERT_NE(geometry, nullptr);
		EXPECT_EQ(geometry->coordinateSystem(), FrameGeometry::kImageCoordinateSystem);
		// Again centred: half of the 30 mm depth.
		EXPECT_EQ(geometry->offset(), Eigen::Vector2d(0.0, -15.0));
		// A descriptor already on the geometry is kept as given rather than resized from the
		// spacing.
		EXPECT_EQ(geometry->imgDesc(), given.imgDesc());
		EXPECT_TRUE(log.entries().empty());
	}
	{
		// Without: sized anyway, with the warning.
		Testing::LogCapture log;
		const auto [geometry, meta] = computeOutputGeometry(image, probe, metadata(false));
		ASSERT_NE(geometry, nullptr);
		// Sized from the image's spacing as usual: 20 / 0.5 = 40 and 30 / 0.5 = 60, both exact.
		EXPECT_EQ(geometry->imgDesc().dimensions(), Eigen::Vector3i(40, 60, 1));
		EXPECT_TRUE(log.contains(Log::Warning, kCategory,
		                         "Input frame geometry is not in image coordinate system, but no spacing was given. "
		                         "Resulting geometry might be incorrect."));
	}
}

TEST(ComputeOutputGeometry, InverseClearsTheFlagAndKeepsTheGeometry)
{
	const SharedImage image = prescanImage(PixelType::UInt8, 40, 61, 1, {0.5, 0.5, 1.0});
	FrameGeometryLinear input(20, 30.2);
	input.setOffset({0.0, -15.1});
	const auto [geometry, meta] = computeOutputGeometry(image, input, metadata(true));
	ASSERT_NE(geometry, nullptr);
	EXPECT_FALSE(meta->scanConverted);
	// The inverse takes the image's own descriptor and leaves the pre-scan descriptor invalid.
	EXPECT_EQ(geometry->imgDesc(), image.descriptor());
	EXPECT_FALSE(geometry->imgDescPrescan().isValid());
	EXPECT_EQ(geometry->offset(), input.offset());
}

TEST(ComputeOutputGeometry, RefusesSpacingsThatCannotSizeAnImage)
{
	const FrameGeometryLinear input(20, 30.2);
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	// Zero, negative, NaN and infinite y spacings are each refused with both results null and one
	// error.
	for (double s : {0.0, -0.5, nan, inf})
	{
		SCOPED_TRACE(s);
		const SharedImage image = prescanImage(PixelType::Float, 16, 16, 1, {1.0, s, 1.0});
		Testing::LogCapture log;
		const auto [geometry, meta] = computeOutputGeometry(image, input, metadata(false));
		EXPECT_EQ(geometry, nullptr);
		EXPECT_EQ(meta, nullptr);
		EXPECT_TRUE(log.contains(Log::Error, kCategory,
		                         fmt::format("Cannot size the scan-converted image: the pre-scan y spacing {} mm must "
		                                     "be positive and finite.",
		                                     s)));
	}
	// Finite but far too fine: refused before anything is allocated.
	const SharedImage image = prescanImage(PixelType::Float, 16, 16, 1, {1.0, 1e-6, 1.0});
	Testing::LogCapture log;
	// At 1e-6 mm, 20 mm needs 2e7 pixels and 30.2 mm about 3e7, both far above the 65536 limit, so
	// the call fails from the bounds and spacing alone.
	const auto [geometry, meta] = computeOutputGeometry(image, input, metadata(false));
	EXPECT_EQ(geometry, nullptr);
	EXPECT_TRUE(log.contains(Log::Error, kCategory,
	                         "Cannot size the scan-converted image: the frame's bounds (20 x 30.2 mm) at a spacing of "
	                         "1e-06 mm need more than 65536 pixels on an axis."));
}
