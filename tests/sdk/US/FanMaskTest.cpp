#include <velquari/Lib/PixelType.h>
#include <velquari/US/FanMask.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Velquari;

namespace
{
	/// Centre of pixel (x, y) in mm of the probe frame, for an image centred on the origin and a
	/// frame shifted by `offset`.
	Eigen::Vector2d probePosition(const FrameGeometry& g, int x, int y)
	{
		const ImageDescriptor& d = g.imgDesc();
		return Eigen::Vector2d((x + 0.5 - d.width / 2.0) * d.spacing.x(), (y + 0.5 - d.height / 2.0) * d.spacing.y()) -
		       g.offset();
	}

	/// Counts pixels where the mask and `inside` disagree, skipping those within `margin` mm of an edge.
	template <class Inside>
	int disagreements(const FanMask& mask, Inside inside, double margin)
	{
		const ImageDescriptor& d = mask.geometry().imgDesc();
		int count = 0;
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const auto [in, distance] = inside(probePosition(mask.geometry(), x, y));
				if (distance > margin && (mask.maskValue(x, y, 0, nullptr) == 255) != in)
					++count;
			}
		return count;
	}
}

TEST(FanMask, ALinearFrameIsItsRectangle)
{
	FrameGeometryLinear g(20, 30);
	ImageDescriptor d(PixelType::Float, 60, 40);
	d.spacing = {0.5, 1.0, 1.0};
	g.setImgDesc(d);
	g.setOffset({1.0, -14.0});
	const FanMask mask(g);
	const auto inside = [](const Eigen::Vector2d& p) {
		const double distance = std::min({std::abs(std::abs(p.x()) - 10), std::abs(p.y()), std::abs(p.y() - 30)});
		return std::make_pair(std::abs(p.x()) <= 10 && p.y() >= 0 && p.y() <= 30, distance);
	};
	EXPECT_EQ(disagreements(mask, inside, 1e-9), 0);
	EXPECT_EQ(mask.maskValue(30, 20, 0, nullptr), 255);
	EXPECT_EQ(mask.maskValue(0, 20, 0, nullptr), 0);
	EXPECT_EQ(mask.maskValue(-1, 20, 0, nullptr), 0);
	EXPECT_EQ(mask.maskValue(30, 40, 0, nullptr), 0);
	EXPECT_EQ(mask.maskValue(30, 20, 1, nullptr), 0);
}

TEST(FanMask, ASectorIsItsRingSegment)
{
	// Round bottom: points between radii 5 and 60 from the apex (0, -5), within 40 degrees of depth.
	FrameGeometrySector g(40, 5, 60, 1);
	ImageDescriptor d(PixelType::UInt8, 200, 150);
	d.spacing = {0.4, 0.4, 1.0};
	g.setImgDesc(d);
	const FrameGeometry::Bounds b = g.bounds();
	g.setOffset(-0.5 * (b.min + b.max));
	const FanMask mask(g);
	const double opening = 40 * std::acos(-1.0) / 180;
	const auto inside = [opening](const Eigen::Vector2d& p) {
		const Eigen::Vector2d q = p - Eigen::Vector2d(0, -5);
		const double rho = q.norm();
		const double theta = std::atan2(q.x(), q.y());
		const double distance =
		    std::min({std::abs(rho - 5), std::abs(rho - 60), rho * std::abs(std::sin(std::abs(theta) - opening))});
		return std::make_pair(rho >= 5 && rho <= 60 && std::abs(theta) <= opening, distance);
	};
	EXPECT_EQ(disagreements(mask, inside, 1e-6), 0);
	int valid = 0;
	for (int y = 0; y < d.height; ++y)
		for (int x = 0; x < d.width; ++x)
			valid += mask.maskValue(x, y, 0, nullptr) == 255;
	// The ring segment's area over the pixel area, within a few edge pixels.
	const double area = opening * (60.0 * 60.0 - 5.0 * 5.0);
	EXPECT_NEAR(valid, area / (0.4 * 0.4), 2 * (2 * 60 * opening + 2 * 55) / 0.4);
}
