// Output pixels whose sampling-map position is NaN have no data, whatever the beamformer type: the
// debug types, which read no samples, report no aperture there either.
#include "BeamformingFixtures.h"

#include "processing/gpu/Beamforming.h"

#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Velquari::US::GPU
{
	namespace
	{
		// One acquisition and output arrangement. coherentCompounding is passed to beamform, and
		// perEventMap gives the map one slice per event instead of a single slice.
		struct Case
		{
			const char* name;
			FrameAcquisition (*acquisition)();
			bool coherentCompounding;
			bool perEventMap;
		};

		TEST(BeamformingNaNPositionTest, everyBeamformerTypeGivesNoValueWhereThePositionIsNaN)
		{
			// Focused uses one output column per beam. Compounded plane waves sum into one slice
			// with a per-event map. Diverging waves keep one slice per event with a shared map.
			const Case cases[] = {{"focused", Testing::focusedLinearAcquisition, false, false},
			                      {"compounded", Testing::planeWaveAcquisition, true, true},
			                      {"per slice", Testing::divergingWaveAcquisition, false, false}};
			for (const Case& c : cases)
				for (const int pixelType : {PixelType::Float, PixelType::Int16})
					for (int type = 0; type < 6; ++type)
					{
						const std::string what = std::string(c.name) + ", pixel type " + std::to_string(pixelType) +
						                         ", beamformer type " + std::to_string(type);
						const FrameAcquisition acquisition = c.acquisition();
						const Beamforming beamforming(acquisition);
						const int events = int(acquisition.events().size());
						const int width = beamforming.focused() ? events : 6;
						const int height = 5;
						const int slices = !beamforming.focused() && !c.coherentCompounding ? events : 1;
						const auto data = Testing::randomChannelData(acquisition, pixelType, 1, ChannelDataLayout(), 3);
						// NaN at (0, 0) and (width - 1, 1) in both coordinates and at (1, 0) in x only.
						const auto map = Testing::samplingMap(width, height, c.perEventMap ? events : 1, -2, 2, 4, 16);
						const auto geometry = Testing::outputGeometry(pixelType, 1, width, height, slices);
						const auto result = beamforming.beamform(SharedImage(data->clone()), ChannelDataLayout(), *geometry,
						                                         SharedImage(map->clone()), 1.0, 0.05,
						                                         BeamformerType(type), c.coherentCompounding);
						ASSERT_TRUE(result) << what;
						const std::vector<float> got = Testing::samplesOf(*result);
						// Int16 output marks a missing value with -32768; float output uses NaN.
						const auto noValue = [&](float v) { return pixelType == PixelType::Int16 ? v == -32768.0f : std::isnan(v); };
						for (int z = 0; z < slices; ++z)
							for (int y = 0; y < height; ++y)
								for (int x = 0; x < width; ++x)
								{
									// These are the same three pixels samplingMap sets to NaN. The
									// per-slice x shift leaves NaN as NaN, so they hold in every
									// slice.
									const bool nanPosition = (y == 0 && (x == 0 || x == 1)) || (y == 1 && x == width - 1);
									// Single-channel output in memory order: slice, then row, then
									// column.
									const float v = got[std::size_t((z * height + y) * width + x)];
									if (nanPosition)
									{
										EXPECT_TRUE(noValue(v)) << what << ": pixel (" << x << ", " << y << ", " << z
										                        << ") = " << v;
									}
									else if (type >= 3)
									{
										EXPECT_FALSE(noValue(v)) << what << ": pixel (" << x << ", " << y << ", " << z << ")";
									}
								}
					}
		}
	}
}
