#include "ScanConvertedPixels.h"
#include "ToolFixture.h"

#include <velquari/US/FrameGeometry.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/FrameGeometrySector.h>
#include <velquari/US/UltrasoundComponents.h>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace Velquari::Tool::Testing
{
	namespace
	{
		constexpr double kSpeedOfSound = 1540000;  // mm/s
		constexpr double kPulseFrequency = 5e6;    // Hz
		constexpr double kWavelength = kSpeedOfSound / kPulseFrequency;  // 0.308 mm
		constexpr double kDepth = 20;               // mm

		constexpr double kDynamicRange = 40;  // dB

		/// Plane waves over `angleRange` (rad) from an array of 64 elements, 0.3 mm apart, to `depth`
		/// (mm): linear, or convex of radius `convexRadius` (mm) when that is positive.
		US::FrameAcquisition planeWaves(double angleRange, int events, double convexRadius = 0, double depth = kDepth)
		{
			US::FrameParameters p;
			p.eventType = US::EventType::PlaneWave;
			p.endDepth = depth;
			p.pulseFrequency = kPulseFrequency;
			p.pulseLength = 2;
			p.speedOfSound = kSpeedOfSound;
			p.maxTransmitAperture = 64;
			p.maxReceiveAperture = 64;
			p.receiveSamplingFrequency = 20e6;
			p.planeWave = {angleRange, 1, events};
			return US::FrameAcquisition(convexRadius > 0 ? US::Transducer::createConvex(64, 0.3, convexRadius)
			                                              : US::Transducer::createLinear(64, 0.3),
			                            p);
		}

		/// The frame geometry among an image's components, else among its set's.
		const FrameGeometry* geometryOf(const SharedImageSet& set)
		{
			const SharedImage& image = *set.get(0);
			for (const DataComponentList* list : {&image.components(), &set.components()})
				if (const auto* metadata = list->getExact<FrameGeometryMetadata>())
					if (metadata->frameGeometry())
						return metadata->frameGeometry();
			return nullptr;
		}

	}

	class ToolBModeChainTest : public ToolTest
	{
	protected:
		static void SetUpTestSuite()
		{
			ToolTest::SetUpTestSuite();
			registerUltrasoundComponents();
		}

		/// Channel data of `points` through beamforming (rows a sixteenth of a wavelength apart),
		/// envelope detection (its frequencies from the row spacing) and scan conversion, in one
		/// chain; returns the scan-converted set.
		std::unique_ptr<SharedImageSet> bmode(const US::FrameAcquisition& acquisition,
		                                      const std::vector<US::Testing::PointScatterer>& points,
		                                      FrameGeometry::Type expectedType, int decimation = 1)
		{
			const std::string input = writeSet(*US::Testing::pointScattererSet(acquisition, points, {}), "channels.qxf");
			Properties beamforming;
			beamforming.setParam("outputSize", Eigen::Vector2i(256, 1024));
			const std::string beamformingXml = writeXml(beamforming, "beamforming.xml");

			// The row spacing the beamformer gives this frame.
			const std::string beamformed = scratch.file("beamformed.qxf");
			const RunResult first =
			    velquari({"run", "Beamforming", "--config", beamformingXml, "--input", input, "--output", beamformed});
			EXPECT_EQ(first.exitCode, 0) << first.err;
			const auto rf = readImageSet(beamformed);
			if (!rf || rf->size() != 1)
				return nullptr;
			const FrameGeometry* prescan = geometryOf(*rf);
			EXPECT_NE(prescan, nullptr);
			if (prescan)
			{
				EXPECT_EQ(prescan->type(), expectedType);
			}
			const double dz = rf->get(0)->descriptor().spacing.y();
			EXPECT_LT(dz, kWavelength / 8);

			// 0 dB at the largest RF sample, which the envelope of its echo matches.
			const auto& samples = dynamic_cast<const TypedImage<float>&>(rf->get(0)->mem());
			double peak = 0;
			for (int y = 0; y < samples.descriptor().height; ++y)
				for (int x = 0; x < samples.descriptor().width; ++x)
					if (std::isfinite(samples.at(x, y)))
						peak = std::max(peak, double(std::abs(samples.at(x, y))));
			EXPECT_GT(peak, 0);

			// One row is a round trip of 2 dz / c: fd / fs = 2 f0 dz / c.
			Properties envelope;
			envelope.setParam("samplingFrequency", kSpeedOfSound / (2 * dz) / 1e6);
			envelope.setParam("demodulationFrequency", kPulseFrequency / 1e6);
			envelope.setParam("dynamicRange", kDynamicRange);
			envelope.setParam("decimationFactor", decimation);
			envelope.setParam("referenceAmplitude", peak);
			const std::string envelopeXml = writeXml(envelope, "envelope.xml");

			const std::string output = scratch.file("bmode.qxf");
			const std::string png = scratch.file("bmode.png");
			const RunResult chain = velquari({"run", "Beamforming", "--config", beamformingXml, "then", "EnvelopeDetection",
			                                  "--config", envelopeXml, "then", "ScanConversionUltrafastImaging", "--input",
			                                  input, "--output", output, "--png", png});
			EXPECT_EQ(chain.exitCode, 0) << chain.err;
			EXPECT_EQ(chain.out, "wrote " + output + "\nwrote " + png + "\n");
			return readImageSet(output);
		}

		void expectPointsInPlace(const SharedImageSet& set, const std::vector<US::Testing::PointScatterer>& points)
		{
			ASSERT_EQ(set.size(), 1);
			ASSERT_EQ(set.get(0)->descriptor().pixelType, PixelType::UInt8);
			const FrameGeometry* geometry = geometryOf(set);
			ASSERT_NE(geometry, nullptr);
			for (const auto& point : points)
			{
				SCOPED_TRACE(::testing::Message() << "point at " << point.position.transpose() << " mm");
				int grey = 0;
				const Eigen::Vector2d found = brightestNear(*set.get(0), *geometry, point.position, 2.0, grey);
				EXPECT_LT((found - point.position).norm(), kWavelength) << "brightest at " << found.transpose();
				// A point, not the floor of the dynamic range.
				EXPECT_GT(grey, 200);
			}
		}

		/// Where each point's echo is centred in the scan-converted image: the amplitude-weighted
		/// centroid of the pixels within 6 dB of the brightest within 1.5 mm of the point (the grey
		/// levels span the dynamic range linearly in decibels). Returns the distances (mm).
		std::vector<double> centroidOffsets(const SharedImageSet& set, const std::vector<US::Testing::PointScatterer>& points)
		{
			std::vector<double> offsets;
			const FrameGeometry* geometry = geometryOf(set);
			if (!geometry || set.size() != 1)
				return offsets;
			const auto& image = dynamic_cast<const TypedImage<std::uint8_t>&>(set.get(0)->mem());
			const ImageDescriptor& d = image.descriptor();
			const double s = d.spacing.x();
			const Eigen::Vector2d offset = geometry->offset();
			const auto position = [&](int i, int j) -> Eigen::Vector2d {
				return Eigen::Vector2d((i + 0.5 - d.width / 2.0) * s, (j + 0.5 - d.height / 2.0) * s) - offset;
			};
			for (const auto& point : points)
			{
				int peak = -1;
				brightestNear(*set.get(0), *geometry, point.position, 1.5, peak);
				const double floor = peak - 6 * 255 / kDynamicRange;
				Eigen::Vector2d sum = Eigen::Vector2d::Zero();
				double weights = 0;
				for (int j = 0; j < d.height; ++j)
					for (int i = 0; i < d.width; ++i)
					{
						const Eigen::Vector2d p = position(i, j);
						if ((p - point.position).norm() > 1.5 || image.at(i, j) < floor)
							continue;
						const double w = std::pow(10.0, (image.at(i, j) / 255.0 - 1) * kDynamicRange / 20);
						sum += w * p;
						weights += w;
					}
				const Eigen::Vector2d found = sum / weights;
				offsets.push_back((found - point.position).norm());
				std::cout << "point at (" << point.position.transpose() << ") mm: echo centred at ("
				          << found.transpose() << ") mm, " << offsets.back() << " mm off\n";
			}
			return offsets;
		}
	};

	struct PlacementCase
	{
		const char* name;
		double angleRange;
		int events;
		double convexRadius;
		FrameGeometry::Type type;
		int decimation;
		std::vector<US::Testing::PointScatterer> points;
	};

	std::ostream& operator<<(std::ostream& out, const PlacementCase& c) { return out << c.name; }

	class ToolBModePlacementTest : public ToolBModeChainTest, public ::testing::WithParamInterface<PlacementCase>
	{
	};

	// Every pre-scan sample is shown where it was beamformed, a decimated row at the depth of the
	// row it was kept from: a point's echo is centred within a quarter wavelength of the point.
	// Frames 38 mm deep over 1024 rows, 0.037 mm apart (the live stream's are 0.039 mm): a row of
	// a decimation by 4 shown at its last input row's depth would be 0.13 mm too deep.
	TEST_P(ToolBModePlacementTest, PointsAreCentredWithinAQuarterWavelength)
	{
		const PlacementCase& c = GetParam();
		const auto set =
		    bmode(planeWaves(c.angleRange, c.events, c.convexRadius, 38), c.points, c.type, c.decimation);
		ASSERT_NE(set, nullptr);
		const std::vector<double> offsets = centroidOffsets(*set, c.points);
		ASSERT_EQ(offsets.size(), c.points.size());
		for (std::size_t i = 0; i < offsets.size(); ++i)
			EXPECT_LT(offsets[i], kWavelength / 4) << "point at " << c.points[i].position.transpose() << " mm";
	}

	std::vector<PlacementCase> placementCases()
	{
		using P = US::Testing::PointScatterer;
		const std::vector<P> linear = {{Eigen::Vector2d(-5, 6), 1}, {Eigen::Vector2d(0, 11), 1}, {Eigen::Vector2d(4, 16), 1}};
		const std::vector<P> sector = {{Eigen::Vector2d(-9, 14), 1}, {Eigen::Vector2d(0, 8), 1}, {Eigen::Vector2d(11, 17), 1}};
		const std::vector<P> convex = {{Eigen::Vector2d(-3, 14), 1}, {Eigen::Vector2d(0, 8), 1}, {Eigen::Vector2d(4, 17), 1}};
		std::vector<PlacementCase> cases;
		for (int decimation : {1, 4})
		{
			const bool d4 = decimation == 4;
			cases.push_back({d4 ? "linearDecimation4" : "linearDecimation1", 0.01, 3, 0, FrameGeometry::Type::Linear,
			                 decimation, linear});
			cases.push_back({d4 ? "sectorDecimation4" : "sectorDecimation1", 0.8, 15, 0, FrameGeometry::Type::Sector,
			                 decimation, sector});
			cases.push_back({d4 ? "convexDecimation4" : "convexDecimation1", 0.3, 15, 30, FrameGeometry::Type::Convex,
			                 decimation, convex});
		}
		return cases;
	}

	INSTANTIATE_TEST_SUITE_P(Frames, ToolBModePlacementTest, ::testing::ValuesIn(placementCases()),
	                         [](const auto& info) { return std::string(info.param.name); });

	TEST_F(ToolBModeChainTest, PointsLandWithinAWavelengthInALinearFrame)
	{
		// Three plane waves over 0.01 rad: their apex lies 1.9 m away, a rectangular frame.
		const std::vector<US::Testing::PointScatterer> points = {
		    {Eigen::Vector2d(-5, 6), 1}, {Eigen::Vector2d(0, 11), 1}, {Eigen::Vector2d(4, 16), 1}};
		const auto set = bmode(planeWaves(0.01, 3), points, FrameGeometry::Type::Linear);
		ASSERT_NE(set, nullptr);
		expectPointsInPlace(*set, points);
	}

	TEST_F(ToolBModeChainTest, PointsLandWithinAWavelengthInASectorFrame)
	{
		// Fifteen plane waves over 0.8 rad: a sector from their apex 22 mm behind the array, which
		// reaches beyond the array's ends at depth.
		const std::vector<US::Testing::PointScatterer> points = {
		    {Eigen::Vector2d(-9, 14), 1}, {Eigen::Vector2d(0, 8), 1}, {Eigen::Vector2d(11, 17), 1}};
		const auto set = bmode(planeWaves(0.8, 15), points, FrameGeometry::Type::Sector);
		ASSERT_NE(set, nullptr);
		expectPointsInPlace(*set, points);
	}

	// "info" says where a scan-converted image lies: placing its pixels by the printed edges alone
	// puts the brightest one near each point within a wavelength of the point (a sector frame,
	// whose image is shifted against the probe frame).
	TEST_F(ToolBModeChainTest, InfoSaysWhereAScanConvertedImageLies)
	{
		const std::vector<US::Testing::PointScatterer> points = {
		    {Eigen::Vector2d(-9, 14), 1}, {Eigen::Vector2d(0, 8), 1}, {Eigen::Vector2d(11, 17), 1}};
		const auto set = bmode(planeWaves(0.8, 15), points, FrameGeometry::Type::Sector);
		ASSERT_NE(set, nullptr);
		const RunResult info = velquari({"info", scratch.file("bmode.qxf")});
		ASSERT_EQ(info.exitCode, 0) << info.err;
		double left = 0, right = 0, top = 0, bottom = 0;
		const std::size_t line = info.out.find("image 0 lies at: ");
		ASSERT_NE(line, std::string::npos) << info.out;
		ASSERT_EQ(std::sscanf(info.out.c_str() + line, "image 0 lies at: lateral %lf to %lf mm, depth %lf to %lf mm", &left,
		                      &right, &top, &bottom),
		          4)
		    << info.out;
		EXPECT_NE(info.out.find(" mm (pixel edges, from its frame geometry)\n", line), std::string::npos) << info.out;

		const auto& image = dynamic_cast<const TypedImage<std::uint8_t>&>(set->get(0)->mem());
		const int w = image.descriptor().width, h = image.descriptor().height;
		for (const auto& point : points)
		{
			SCOPED_TRACE(::testing::Message() << "point at " << point.position.transpose() << " mm");
			int grey = -1;
			Eigen::Vector2d brightest(std::nan(""), std::nan(""));
			for (int j = 0; j < h; ++j)
				for (int i = 0; i < w; ++i)
				{
					const Eigen::Vector2d p(left + (i + 0.5) * (right - left) / w, top + (j + 0.5) * (bottom - top) / h);
					if ((p - point.position).norm() <= 2.0 && image.at(i, j) > grey)
					{
						grey = image.at(i, j);
						brightest = p;
					}
				}
			EXPECT_GT(grey, 200);
			EXPECT_LT((brightest - point.position).norm(), kWavelength) << "brightest at " << brightest.transpose();
		}

		// Channel data has no geometry that places it: no such line.
		const RunResult channels = velquari({"info", scratch.file("channels.qxf")});
		ASSERT_EQ(channels.exitCode, 0) << channels.err;
		EXPECT_EQ(channels.out.find(" lies at: "), std::string::npos) << channels.out;
	}
}

namespace Velquari::Tool::Testing
{
	// "info" gives the distance between the columns of a beamformed (pre-scan) image from its frame
	// geometry, where the image descriptor's x spacing is 1 and no length: the mm between the scan
	// lines of a linear frame (its width over the columns), the degrees between the beams of a
	// sector (theta = (2u - 1) x the opening angle, so twice the opening angle over the columns).
	TEST_F(ToolBModeChainTest, InfoGivesTheColumnSpacingOfABeamformedImageFromItsGeometry)
	{
		struct Case
		{
			const char* name;
			US::FrameAcquisition acquisition;
			FrameGeometry::Type type;
		};
		const Case cases[] = {{"linear", planeWaves(0.01, 3), FrameGeometry::Type::Linear},
		                      {"sector", planeWaves(0.8, 15), FrameGeometry::Type::Sector}};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::string input =
			    writeSet(*US::Testing::pointScattererSet(c.acquisition, {{Eigen::Vector2d(0, 10), 1}}, {}), "channels.qxf");
			Properties beamforming;
			beamforming.setParam("outputSize", Eigen::Vector2i(200, 512));
			const std::string beamformed = scratch.file("beamformed.qxf");
			const RunResult run = velquari(
			    {"run", "Beamforming", "--config", writeXml(beamforming, "beamforming.xml"), "--input", input, "--output", beamformed});
			ASSERT_EQ(run.exitCode, 0) << run.err;
			const auto set = readImageSet(beamformed);
			ASSERT_NE(set, nullptr);
			const FrameGeometry* geometry = geometryOf(*set);
			ASSERT_NE(geometry, nullptr);
			ASSERT_EQ(geometry->type(), c.type);
			const ImageDescriptor& d = set->get(0)->descriptor();
			ASSERT_EQ(d.width, 200);
			ASSERT_EQ(d.spacing.x(), 1) << "the descriptor says nothing of the columns";

			const RunResult info = velquari({"info", beamformed});
			ASSERT_EQ(info.exitCode, 0) << info.err;
			const std::string prefix = "image 0: float, 1 channel, 200 x 512 x " + std::to_string(d.slices) + ", spacing ";
			const std::size_t at = info.out.find(prefix);
			ASSERT_NE(at, std::string::npos) << info.out;
			double spacing = 0;
			char unit[16] = {};
			ASSERT_EQ(std::sscanf(info.out.c_str() + at + prefix.size(), "%lf %15s", &spacing, unit), 2) << info.out;
			if (c.type == FrameGeometry::Type::Linear)
			{
				EXPECT_STREQ(unit, "x");
				EXPECT_NEAR(spacing, geometry->bounds().width() / 200, 1e-3 * spacing);
			}
			else
			{
				EXPECT_STREQ(unit, "degrees");
				const double opening = dynamic_cast<const FrameGeometrySector&>(*geometry).openingAngle();
				EXPECT_NEAR(spacing, 2 * opening / 200, 1e-3 * spacing);
			}
		}
	}
}
