/*
 * Checks how a frame geometry's coordinate system and offset change where it places points. In the
 * probe frame the offset is ignored; in image coordinates every forward transform, inverse
 * transform and bound moves by it. Each parameterised test takes one probe-frame geometry from the
 * shared table and compares it with a clone or a converted copy. convertTo into image coordinates
 * sets the offset to minus the centre of the probe-frame bounds, and converting back removes it.
 * The last test checks that an ultrasound sweep keeps its geometry in a FrameGeometryMetadata
 * component and copies it with the sweep.
 */
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

#include "FrameGeometryCases.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velquari;
using Velquari::Testing::GeometryCase;

namespace
{
	class FrameGeometryCoordinateSystem : public testing::TestWithParam<GeometryCase>
	{
	};

	// Uses an absolute Euclidean tolerance. It is applied to the results of the inverse
	// transforms, where the relative isApprox check is not used.
	bool near(const Eigen::Vector2d& a, const Eigen::Vector2d& b, double tolerance = 1e-9)
	{
		return (a - b).norm() <= tolerance;
	}

	// Midpoint of a box, which is zero when the frame is centred on the origin.
	Eigen::Vector2d centre(const FrameGeometry::Bounds& b) { return 0.5 * (b.min + b.max); }

	// Both components are non-zero and have opposite signs, so a shift missed on either axis fails
	// the comparisons.
	const Eigen::Vector2d kOffset(3.25, -12.5);
}

TEST_P(FrameGeometryCoordinateSystem, ImageCoordinatesShiftEveryPositionByTheOffset)
{
	const auto probe = GetParam().make();
	probe->setCoordinateSystem(FrameGeometry::kProbeCoordinateSystem);
	// The 33 by 65 prescan descriptor sets the scale that PrescanPixelToMm and MmToPrescanPixel
	// use below. It is set before cloning, and the image geometry's pixel checks depend on it.
	probe->setImgDescPrescan(ImageDescriptor(5126, 33, 65));
	auto image = probe->clone();
	image->setCoordinateSystem(FrameGeometry::kImageCoordinateSystem);
	image->setOffset(kOffset);
	// The probe frame ignores an offset it carries.
	probe->setOffset(-kOffset);
	EXPECT_EQ(probe->appliedOffset(), Eigen::Vector2d::Zero());
	EXPECT_EQ(image->appliedOffset(), kOffset);

	for (const Eigen::Vector2d& uv : {Eigen::Vector2d(0.05, 1), Eigen::Vector2d(0.3, 0.7), Eigen::Vector2d(0.9, 0.2)})
	{
		const Eigen::Vector2d p = probe->transformPoint(uv, FrameGeometry::NormalizedToMm);
		EXPECT_TRUE(image->transformPoint(uv, FrameGeometry::NormalizedToMm).isApprox(p + kOffset, 1e-12));
		EXPECT_TRUE(near(image->transformPoint(p + kOffset, FrameGeometry::MmToNormalized), uv));
		// Pixel centres sit at integer indices, so uv 0 is the edge at -0.5 and uv 1 is 32.5
		// across. For example, uv.x 0.3 gives 0.3 * 33 - 0.5 = 9.4.
		const Eigen::Vector2d pixel(uv.x() * 33 - 0.5, uv.y() * 65 - 0.5);
		EXPECT_TRUE(image->transformPoint(pixel, FrameGeometry::PrescanPixelToMm).isApprox(p + kOffset, 1e-12));
		EXPECT_TRUE(near(image->transformPoint(p + kOffset, FrameGeometry::MmToPrescanPixel), pixel, 1e-7));
	}
	EXPECT_TRUE(image->bounds().min.isApprox(probe->bounds().min + kOffset, 1e-12));
	EXPECT_TRUE(image->bounds().max.isApprox(probe->bounds().max + kOffset, 1e-12));
	// convertTo centres the probe frame and gives it an offset of minus the bounds centre, not
	// kOffset. The result must therefore differ from the image geometry even at a 1e-3 tolerance.
	EXPECT_FALSE(image->isSimilar(*probe->convertTo(FrameGeometry::kImageCoordinateSystem), false, 1e-3));
}

TEST_P(FrameGeometryCoordinateSystem, ConvertingToImageCoordinatesCentresTheFrame)
{
	const auto probe = GetParam().make();
	probe->setCoordinateSystem(FrameGeometry::kProbeCoordinateSystem);
	const auto image = probe->convertTo(FrameGeometry::kImageCoordinateSystem);
	EXPECT_EQ(image->coordinateSystem(), FrameGeometry::kImageCoordinateSystem);
	EXPECT_LT(centre(image->bounds()).norm(), 1e-9);
	// The offset is minus the probe-frame centre. For example, the plain linear frame spans x
	// -19.2..19.2 and y 0..60, so its offset becomes (0, -30).
	EXPECT_TRUE(image->offset().isApprox(-centre(probe->bounds()), 1e-12));
	EXPECT_NEAR(image->bounds().width(), probe->bounds().width(), 1e-9);
	EXPECT_NEAR(image->bounds().height(), probe->bounds().height(), 1e-9);
	// The packed parameters hold only the shape, so the offset added by the conversion leaves them
	// equal.
	EXPECT_EQ(image->packedParameters(), probe->packedParameters());

	// Back to the probe frame: the offset goes, the frame is where it was.
	const auto back = image->convertTo(FrameGeometry::kProbeCoordinateSystem);
	EXPECT_EQ(back->coordinateSystem(), FrameGeometry::kProbeCoordinateSystem);
	EXPECT_EQ(back->offset(), Eigen::Vector2d::Zero());
	// The comparison uses tolerance 0, so the round trip must restore the probe-frame geometry
	// exactly.
	EXPECT_TRUE(back->isSimilar(*probe, true, 0));

	// A geometry already in image coordinates keeps its offset.
	image->setOffset(kOffset);
	// Converting into the system a geometry already has keeps its offset instead of centring it
	// again.
	EXPECT_TRUE(image->convertTo(FrameGeometry::kImageCoordinateSystem)->isSimilar(*image, true, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, FrameGeometryCoordinateSystem, testing::ValuesIn(Velquari::Testing::geometryCases()),
                         Velquari::Testing::caseName);

// Only 0 and 1 are accepted as targets; any other value throws invalid_argument with exactly this
// message.
TEST(FrameGeometryCoordinateSystemEdges, UnknownSystemsAreRefused)
{
	const FrameGeometryLinear g(20, 30);
	try
	{
		g.convertTo(2);
		FAIL() << "no exception";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(),
		             "FrameGeometry::convertTo: unknown coordinate system 2 (0: probe frame, 1: image coordinates)");
	}
	// A stored system other than 1 is the probe frame.
	FrameGeometryLinear other(20, 30);
	// A stored system of 7 behaves as the probe frame: bounds ignore its offset, and converting it
	// to 0 is allowed.
	other.setCoordinateSystem(7);
	other.setOffset(kOffset);
	EXPECT_EQ(other.convertTo(0)->coordinateSystem(), 0);
	EXPECT_EQ(other.bounds().min, FrameGeometryLinear(20, 30).bounds().min);
}

// The sweep starts with no geometry. Setting one places it in a FrameGeometryMetadata component
// whose pointer is the same as the sweep's.
TEST(UltrasoundSweep, KeepsItsGeometryInItsFrameGeometryComponent)
{
	UltrasoundSweep sweep;
	EXPECT_EQ(sweep.frameGeometry(), nullptr);
	sweep.setFrameGeometry(std::make_unique<FrameGeometrySector>(30, 10, 90, 0));
	ASSERT_NE(sweep.frameGeometry(), nullptr);
	EXPECT_EQ(sweep.frameGeometry()->type(), FrameGeometry::Type::Sector);
	const auto* component = sweep.components().findComponent<FrameGeometryMetadata>();
	ASSERT_NE(component, nullptr);
	EXPECT_EQ(component->frameGeometry(), sweep.frameGeometry());

	// Replacing the geometry reuses the existing component, so the count stays at one.
	sweep.setFrameGeometry(std::make_unique<FrameGeometryLinear>(20, 30));
	EXPECT_EQ(sweep.frameGeometry()->type(), FrameGeometry::Type::Linear);
	EXPECT_EQ(sweep.components().size(), 1);

	// The copied sweep holds its own geometry object, which is similar to the source at tolerance
	// 0.
	const UltrasoundSweep copy(sweep);
	ASSERT_NE(copy.frameGeometry(), nullptr);
	EXPECT_NE(copy.frameGeometry(), sweep.frameGeometry());
	EXPECT_TRUE(copy.frameGeometry()->isSimilar(*sweep.frameGeometry(), true, 0));
	sweep.setFrameGeometry(nullptr);
	EXPECT_EQ(sweep.frameGeometry(), nullptr);
}
