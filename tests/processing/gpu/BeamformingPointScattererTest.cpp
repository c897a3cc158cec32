// Physics check: echoes of a point scatterer beamform into a peak at the scatterer's position,
// for RF and for IQ data (where the carrier phase must be restored for the echoes to add up).
#include "BeamformingFixtures.h"

#include "processing/gpu/Beamforming.h"

#include "support/PointScatterers.h"

#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>

namespace Velquari::US::GPU
{
	namespace
	{
		struct Peak
		{
			double x = 0, y = 0, magnitude = 0;
		};

		/// The brightest pixel of a beamformed 41 x 41 grid of 0.1 mm around (0.5, 12) mm.
		Peak beamformedPeak(const FrameAcquisition& acquisition, bool iq)
		{
			const Testing::PointScatterer scatterer{Eigen::Vector2d(0.5, 12), 1.0};
			Testing::ChannelDataFormat format;
			format.iq = iq;
			const auto data = Testing::simulatePointScatterers(acquisition, {scatterer}, format);
			const int size = 41;
			auto map = MemImage::create(ImageDescriptor(PixelType::Float, size, size, 1, 2));
			for (int y = 0; y < size; ++y)
				for (int x = 0; x < size; ++x)
				{
					static_cast<TypedImage<float>&>(*map).at(x, y, 0, 0) = float(-1.5 + 0.1 * x);
					static_cast<TypedImage<float>&>(*map).at(x, y, 0, 1) = float(10 + 0.1 * y);
				}
			const int channels = iq ? 2 : 1;
			const auto geometry = Testing::outputGeometry(PixelType::Float, channels, size, size, 1);
			const Beamforming beamforming(acquisition);
			const auto result = beamforming.beamform(SharedImage(data->clone()), ChannelDataLayout(), *geometry,
			                                         SharedImage(std::move(map)), 1.0, 1.0, BeamformerType::UnweightedDas,
			                                         true);
			Peak peak;
			if (!result)
				return peak;
			const std::vector<float> samples = Testing::samplesOf(*result);
			for (int y = 0; y < size; ++y)
				for (int x = 0; x < size; ++x)
				{
					const std::size_t i = std::size_t(y * size + x) * std::size_t(channels);
					const double magnitude = iq ? std::hypot(samples[i], samples[i + 1]) : std::abs(samples[i]);
					if (magnitude > peak.magnitude)
						peak = Peak{-1.5 + 0.1 * x, 10 + 0.1 * y, magnitude};
				}
			return peak;
		}

		TEST(BeamformingPointScattererTest, echoesAddUpAtTheScatterer)
		{
			for (const FrameAcquisition& acquisition :
			     {Testing::planeWaveAcquisition(), Testing::divergingWaveAcquisition()})
			{
				const Peak rf = beamformedPeak(acquisition, false);
				const Peak iq = beamformedPeak(acquisition, true);
				EXPECT_NEAR(rf.x, 0.5, 0.15);
				EXPECT_NEAR(rf.y, 12, 0.15);
				EXPECT_NEAR(iq.x, 0.5, 0.15);
				EXPECT_NEAR(iq.y, 12, 0.15);
				// 12 mm deep the aperture holds all 16 elements: with 3 events, 48 echoes of amplitude 1 add up
				// when they are in phase. The IQ envelope peaks at that sum; RF samples its carrier.
				EXPECT_GT(rf.magnitude, 30);
				EXPECT_GT(iq.magnitude, 0.9 * 48);
				EXPECT_LT(iq.magnitude, 48.5);
			}
		}
	}
}
