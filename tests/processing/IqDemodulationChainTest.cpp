/*
 * Checks, for each scenario, that point-scatterer RF channel data and its IQ-demodulated form
 * beamform to the same peak positions. The test builds the scenario's acquisition and scatterers,
 * then simulates RF channel data in the scenario's pixel type. It moves the set-level components
 * onto frame 0, demodulates with decimation 4, and checks the decimated height. `beamformedPeaks`
 * then beamforms the RF and the IQ sets separately and finds, near each scatterer, the brightest
 * output pixel. The IQ peaks must lie within a quarter wavelength of the RF peaks and within half
 * a wavelength of the true positions.
 */
#include "processing/BeamformingAlgorithm.h"
#include "processing/IqDemodulationAlgorithm.h"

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

// RF channel data of point scatterers, IQ-demodulated with decimation 4 and then beamformed, puts
// the scatterers where beamforming the RF data puts them: the decimated acquisition that travels
// with the IQ data tells the beamformer the new sample rate, and the carrier phase of the
// demodulation matches the one the beamformer restores.
namespace Velquari::US
{
	namespace
	{
		using namespace Velquari::US::Testing;

		// The IQ output height is the RF height divided by this factor and rounded up.
		constexpr int kDecimation = 4;
		constexpr double kSamplingFrequency = 40e6;  // Hz, RF
		/// Search radius around each scatterer (mm); scatterers lie further apart than twice this.
		constexpr double kSearchRadius = 2.0;

		// One test parameter: `make` builds the acquisition, `scatterers` places points using that
		// acquisition (some follow its beam lines), and `pixelType` sets the simulated channel
		// data type.
		struct Scenario
		{
			std::string name;
			std::function<FrameAcquisition()> make;
			std::function<std::vector<PointScatterer>(const FrameAcquisition&)> scatterers;
			int pixelType;
		};

		// Lets gtest print a parameter as its scenario name.
		std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

		// Same parameters as `frameParameters`, but sampled at 40 MHz instead of its 20 MHz, on a
		// 64-element linear transducer.
		FrameAcquisition sampledAt40MHz(EventType type, int events, int aperture)
		{
			FrameParameters p = frameParameters(type, events, aperture);
			p.receiveSamplingFrequency = kSamplingFrequency;
			return FrameAcquisition(Transducer::createLinear(64, 0.3), p);
		}

		/// The point `along` mm down the line region of beam `beam`.
		PointScatterer onBeam(const FrameAcquisition& acquisition, int beam, double along)
		{
			// Only the first two points of the region are used, so `along` is measured from
			// `line[0]` in the line's direction.
			const auto& line = acquisition.rois()->roi(beam).points;
			const Eigen::Vector2d direction = (line[1] - line[0]).normalized();
			return {line[0] + along * direction, 1.0};
		}

		// Puts scatterers on beams 17 and 45, at 11 and 21 mm along them, so a focused scatterer
		// lies on a beam line.
		std::vector<PointScatterer> onTwoBeams(const FrameAcquisition& a) { return {onBeam(a, 17, 11.0), onBeam(a, 45, 21.0)}; }
		std::vector<PointScatterer> spread(const FrameAcquisition&) { return {{{-3.1, 11.3}, 1.0}, {{3.4, 21.7}, 0.7}}; }

		std::vector<Scenario> scenarios()
		{
			std::vector<Scenario> all;
			// Four scenarios: plane waves (5 events, aperture 64) and focused (64 events, aperture
			// 32), each in Int16 and Float.
			for (int pixelType : {PixelType::Int16, PixelType::Float})
			{
				const std::string type = pixelType == PixelType::Int16 ? "Int16" : "Float";
				all.push_back({"PlaneWaves" + type, [] { return sampledAt40MHz(EventType::PlaneWave, 5, 64); }, spread,
				               pixelType});
				all.push_back({"Focused" + type, [] { return sampledAt40MHz(EventType::Focused, 64, 32); }, onTwoBeams,
				               pixelType});
			}
			return all;
		}

		// Euclidean norm over the pixel's channels. A single RF channel gives |v|, and IQ with
		// I=3, Q=4 gives 5. An Int16 value of -32768 yields NaN, which the peak search skips
		// because `NaN > peak` is false.
		double magnitude(const MemImage& image, int x, int y)
		{
			const ImageDescriptor& d = image.descriptor();
			// Channels are interleaved, so the pixel index times the channel count is the pixel's
			// first sample.
			const std::size_t i = d.index(x, y, 0) * std::size_t(d.channels);
			double sum = 0;
			for (int k = 0; k < d.channels; ++k)
			{
				double v;
				if (d.pixelType == PixelType::Int16)
				{
					const std::int16_t s = static_cast<const std::int16_t*>(image.data())[i + std::size_t(k)];
					if (s == -32768)
						return std::numeric_limits<double>::quiet_NaN();
					v = s;
				}
				else
					v = static_cast<const float*>(image.data())[i + std::size_t(k)];
				sum += v * v;
			}
			return std::sqrt(sum);
		}

		/// Beamforms `set` and returns, per scatterer, the position (mm) of the brightest pixel
		/// within the search radius.
		std::vector<Eigen::Vector2d> beamformedPeaks(const SharedImageSet& set, const std::vector<PointScatterer>& scatterers,
		                                             int expectedChannels)
		{
			BeamformingAlgorithm beamforming(&set);
			beamforming.outputSize = Eigen::Vector2i(256, 512);
			// int16 sums of whole apertures and events stay well inside the int16 range.
			beamforming.outputValueScaling = set.get(0)->descriptor().pixelType == PixelType::Int16 ? 0.004 : 1.0;
			beamforming.compute();
			EXPECT_EQ(beamforming.status(), Algorithm::Success);
			OwningDataList output = beamforming.takeOutput();
			// Returns no peaks so that the caller's size assertion fails instead of reading a
			// missing output.
			if (output.size() != 1)
				return {};
			const auto& result = dynamic_cast<const SharedImageSet&>(*output.at(0));
			const MemImage& image = result.get(0)->mem();
			const ImageDescriptor& d = image.descriptor();
			EXPECT_EQ(d.channels, expectedChannels);
			// Maps the output's normalized coordinates to mm, so pixels can be compared with
			// scatterer positions.
			const FrameGeometry* geometry = result.components(0).findComponent<FrameGeometryMetadata>()->frameGeometry();

			std::vector<Eigen::Vector2d> peaks;
			for (const PointScatterer& scatterer : scatterers)
			{
				// Starting at -1 lets the first finite magnitude, even zero, be taken; `EXPECT_GT`
				// then demands a pixel brighter than zero.
				double peak = -1;
				Eigen::Vector2d at = Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						// Uses pixel centres: x=0 of 256 maps to 0.5/256 ≈ 0.00195.
						const Eigen::Vector2d p = geometry->transformPoint({(x + 0.5) / d.width, (y + 0.5) / d.height},
						                                                   FrameGeometry::NormalizedToMm);
						const double m = magnitude(image, x, y);
						// Skips pixels outside the search radius and any not strictly brighter, so
						// the first of equal maxima is kept.
						if ((p - scatterer.position).norm() > kSearchRadius || !(m > peak))
							continue;
						peak = m;
						at = p;
					}
				EXPECT_GT(peak, 0);
				peaks.push_back(at);
			}
			return peaks;
		}
	}

	class IqDemodulationChain : public GL::Testing::GlTest, public ::testing::WithParamInterface<Scenario>
	{
	};

	TEST_P(IqDemodulationChain, iqDataDecimatedByFourIsBeamformedWhereRfDataIs)
	{
		const Scenario& s = GetParam();
		const FrameAcquisition acquisition = s.make();
		const std::vector<PointScatterer> scatterers = s.scatterers(acquisition);
		ChannelDataFormat format;
		format.pixelType = s.pixelType;
		const auto rf = pointScattererSet(acquisition, scatterers, format);

		// The demodulator reads each frame's own components: hand the set's to the frame.
		SharedImageSet perFrame(*rf);
		perFrame.components(0) = rf->components();
		// Emptying the set-level list leaves the copy on frame 0 as the one the demodulator reads.
		perFrame.components() = DataComponentList();
		IqDemodulationAlgorithm demodulation(&perFrame);
		demodulation.decimationFactor = kDecimation;
		demodulation.compute();
		ASSERT_EQ(demodulation.status(), Algorithm::Success);
		OwningDataList demodulated = demodulation.takeOutput();
		ASSERT_EQ(demodulated.size(), 1);
		const auto& iq = dynamic_cast<const SharedImageSet&>(*demodulated.at(0));
		// Rounds up: an RF height of 1001 gives (1001+3)/4 = 251 IQ rows.
		ASSERT_EQ(iq.get(0)->descriptor().height, (rf->get(0)->descriptor().height + kDecimation - 1) / kDecimation);

		// RF data is beamformed as one channel and IQ as two. Both must yield one peak per
		// scatterer before positions are compared.
		const std::vector<Eigen::Vector2d> rfPeaks = beamformedPeaks(*rf, scatterers, 1);
		const std::vector<Eigen::Vector2d> iqPeaks = beamformedPeaks(iq, scatterers, 2);
		ASSERT_EQ(rfPeaks.size(), scatterers.size());
		ASSERT_EQ(iqPeaks.size(), scatterers.size());
		for (std::size_t i = 0; i < scatterers.size(); ++i)
		{
			// Same tolerances as the test name implies: a quarter wavelength between chains and
			// half a wavelength to the true position.
			EXPECT_LE((iqPeaks[i] - rfPeaks[i]).norm(), 0.25 * kWavelength)
			    << "scatterer at (" << scatterers[i].position.transpose() << ") mm: IQ peak at (" << iqPeaks[i].transpose()
			    << "), RF peak at (" << rfPeaks[i].transpose() << ") mm";
			EXPECT_LE((iqPeaks[i] - scatterers[i].position).norm(), 0.5 * kWavelength)
			    << "scatterer at (" << scatterers[i].position.transpose() << ") mm";
		}
	}

	INSTANTIATE_TEST_SUITE_P(Acquisitions, IqDemodulationChain, ::testing::ValuesIn(scenarios()),
	                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });
}
