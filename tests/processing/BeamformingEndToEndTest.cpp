/*
 * A parameterized test runs every acquisition against every output format and checks that each
 * simulated scatterer shows up where it was placed. Each case builds an acquisition and its
 * scatterers, simulates channel data in the chosen sample format, and beamforms it. It then maps
 * each output pixel centre to millimetres through the returned frame geometry. Within each slice,
 * it takes the strongest pixel near every scatterer and checks both its strength and its distance
 * from the scatterer.
 */
#include "processing/BeamformingAlgorithm.h"

#include "ProcessingTestSupport.h"
#include "sdk/GL/GlTest.h"
#include "support/PointScatterers.h"

#include <velquari/US/FrameGeometryMetadata.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

// Point scatterers simulated for an acquisition, beamformed, and found again: the brightest pixel
// near each scatterer, taken to millimetres through the output frame geometry, lies on it.
namespace Velquari::US
{
	namespace
	{
		using namespace Velquari::US::Testing;

		/// Search radius around each scatterer (mm); scatterers lie further apart than twice this.
		constexpr double kSearchRadius = 2.0;
		/// Largest distance (mm) of the peak from its scatterer.
		constexpr double kTolerance = 0.5 * kWavelength;

		// One kind of acquisition under test. When coherentCompounding is false, the output may
		// hold several slices, and every slice is searched for every scatterer.
		struct Acquisition
		{
			std::string name;
			std::function<FrameAcquisition()> make;
			/// Scatterers for that acquisition (on beams, for focused imaging).
			std::function<std::vector<PointScatterer>(const FrameAcquisition&)> scatterers;
			bool coherentCompounding = true;
		};

		struct Format
		{
			std::string name;
			// A PixelType value stored as an int; only Int16 is read as integers, and any other
			// type is read as float.
			int pixelType;
			// When true, the output must have two channels per pixel instead of one.
			bool iq;
		};

		struct Case
		{
			Acquisition acquisition;
			Format format;
		};

		// Lets gtest print a case as the concatenation of its two names.
		std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.acquisition.name << c.format.name; }

		/// The point `along` mm down the line region of beam `beam`.
		PointScatterer onBeam(const FrameAcquisition& acquisition, int beam, double along)
		{
			// Only the first two points of the region are used: they fix the direction, and
			// `along` is measured from the first point.
			const auto& line = acquisition.rois()->roi(beam).points;
			const Eigen::Vector2d direction = (line[1] - line[0]).normalized();
			return {line[0] + along * direction, 1.0};
		}

		std::vector<PointScatterer> onTwoBeams(const FrameAcquisition& acquisition)
		{
			// Beams 17 and 45 are used, 11 mm and 21 mm along their lines, so the two points sit
			// on different beams and at different depths.
			return {onBeam(acquisition, 17, 11.0), onBeam(acquisition, 45, 21.0)};
		}

		// Fixed positions in mm; the second scatterer is weaker (amplitude 0.7), so the test also
		// covers a dimmer target.
		std::vector<PointScatterer> spread(const FrameAcquisition&) { return {{{-3.1, 11.3}, 1.0}, {{3.4, 21.7}, 0.7}}; }

		const std::vector<Acquisition>& acquisitions()
		{
			static const std::vector<Acquisition> list = {
			    {"FocusedLinear", [] { return linearAcquisition(EventType::Focused, 64, 64, 32); }, onTwoBeams},
			    {"FocusedConvex", [] { return convexAcquisition(EventType::Focused, 64, 64, 32); }, onTwoBeams},
			    {"PlaneWavesCompounded", [] { return linearAcquisition(EventType::PlaneWave, 5); }, spread},
			    {"PlaneWavesPerEvent", [] { return linearAcquisition(EventType::PlaneWave, 3); }, spread, false},
			    {"DivergingWaves", [] { return linearAcquisition(EventType::DivergingWave, 5); }, spread},
			};
			return list;
		}

		const std::vector<Format>& formats()
		{
			static const std::vector<Format> list = {{"Int16", PixelType::Int16, false},
			                                         {"Float", PixelType::Float, false},
			                                         {"IqInt16", PixelType::Int16, true},
			                                         {"IqFloat", PixelType::Float, true}};
			return list;
		}

		// The full cross product: 5 acquisitions times 4 formats gives 20 cases.
		std::vector<Case> cases()
		{
			std::vector<Case> all;
			for (const Acquisition& a : acquisitions())
				for (const Format& f : formats())
					all.push_back({a, f});
			return all;
		}

		/// Magnitude of pixel (x, y, z), or NaN where the image holds no value.
		double magnitude(const MemImage& image, int x, int y, int z)
		{
			const ImageDescriptor& d = image.descriptor();
			// Channels are interleaved per pixel; for example, in IQ data the pixel at index 10
			// occupies elements 20 and 21.
			const std::size_t i = d.index(x, y, z) * d.channels;
			double sum = 0;
			for (int k = 0; k < d.channels; ++k)
			{
				double v;
				if (d.pixelType == PixelType::Int16)
				{
					const std::int16_t s = static_cast<const std::int16_t*>(image.data())[i + k];
					// In int16 data, -32768 marks a missing value. NaN then fails the `m > peak`
					// test in the search, so such a pixel is never chosen as a peak.
					if (s == -32768)
						return std::numeric_limits<double>::quiet_NaN();
					v = s;
				}
				else
					v = static_cast<const float*>(image.data())[i + k];
				sum += v * v;
			}
			// For IQ data this gives the envelope, sqrt(I²+Q²); for a single channel it is simply
			// |v|.
			return std::sqrt(sum);
		}
	}

	// Combines the GL test fixture with the gtest parameter interface so each Case runs as its own
	// test.
	class BeamformingEndToEnd : public GL::Testing::GlTest, public ::testing::WithParamInterface<Case>
	{
	};

	TEST_P(BeamformingEndToEnd, EveryScattererIsImagedAtItsPosition)
	{
		const Case& c = GetParam();
		const FrameAcquisition acquisition = c.acquisition.make();
		const std::vector<PointScatterer> scatterers = c.acquisition.scatterers(acquisition);
		ChannelDataFormat format;
		format.pixelType = c.format.pixelType;
		format.iq = c.format.iq;
		const auto set = pointScattererSet(acquisition, scatterers, format);

		BeamformingAlgorithm algorithm(set.get());
		algorithm.outputSize = Eigen::Vector2i(256, 512);
		algorithm.coherentCompounding = c.acquisition.coherentCompounding;
		// int16 sums of whole apertures and events stay well inside the int16 range.
		algorithm.outputValueScaling = c.format.pixelType == PixelType::Int16 ? 0.004 : 1.0;
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		// A reference dynamic_cast throws if the output is not a SharedImageSet, and the test then
		// fails.
		const auto& result = dynamic_cast<const SharedImageSet&>(*output.at(0));
		ASSERT_EQ(result.size(), 1);
		const MemImage& image = result.get(0)->mem();
		const ImageDescriptor& d = image.descriptor();
		const FrameGeometry* geometry = result.components(0).findComponent<FrameGeometryMetadata>()->frameGeometry();
		ASSERT_NE(geometry, nullptr);
		// The normalized-to-mm mapping below is only valid for pixels if the prescan descriptor
		// has the same dimensions as the image.
		ASSERT_EQ(geometry->imgDescPrescan().dimensions(), d.dimensions());
		ASSERT_EQ(d.channels, c.format.iq ? 2 : 1);

		// Pixel centres in millimetres, as the sampling-position map places them.
		std::vector<Eigen::Vector2d> positions(std::size_t(d.width) * d.height);
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				positions[std::size_t(y) * d.width + x] = geometry->transformPoint(
				    {(x + 0.5) / d.width, (y + 0.5) / d.height}, FrameGeometry::NormalizedToMm);

		double largest = 0;
		for (int z = 0; z < d.slices; ++z)
			for (const PointScatterer& scatterer : scatterers)
			{
				// If no pixel lies within the radius, peak stays at -1, which fails EXPECT_GT. The
				// position stays NaN, and a NaN distance fails EXPECT_LE.
				double peak = -1;
				Eigen::Vector2d at = Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						const Eigen::Vector2d& p = positions[std::size_t(y) * d.width + x];
						const double m = magnitude(image, x, y, z);
						// Because the strict `>` is used, a tie keeps the first pixel found.
						if ((p - scatterer.position).norm() > kSearchRadius || !(m > peak))
							continue;
						peak = m;
						at = p;
					}
				largest = std::max(largest, peak);
				EXPECT_GT(peak, 0) << "slice " << z;
				EXPECT_LE((at - scatterer.position).norm(), kTolerance)
				    << "slice " << z << ": peak at (" << at.transpose() << ") mm for the scatterer at ("
				    << scatterer.position.transpose() << ") mm";
			}
		// The 30000 limit leaves a margin below the int16 maximum of 32767.
		if (c.format.pixelType == PixelType::Int16)
		{
			EXPECT_LT(largest, 30000) << "the peaks must not saturate";
		}
	}

	// Each test is named by joining the two names, for example "FocusedLinearIqFloat".
	INSTANTIATE_TEST_SUITE_P(Acquisitions, BeamformingEndToEnd, ::testing::ValuesIn(cases()),
	                         [](const ::testing::TestParamInfo<Case>& info) {
		                         return info.param.acquisition.name + info.param.format.name;
	                         });
}
