// GPU::Beamforming against the brute-force reference of the test: every sample type, every
// beamformer type, every work mode, focused (linear and convex), plane-wave and diverging
// acquisitions, several channel-data layouts and maps of one slice or one per event.
#include "BeamformingFixtures.h"
#include "DasReference.h"

#include "processing/gpu/Beamforming.h"

#include "support/LogCapture.h"

#include <velquari/Lib/Mask.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

namespace Velquari::US::GPU
{
	namespace
	{
		using Axis = ChannelDataLayout::Axis;

		// A scenario pairs an acquisition factory with a layout, a compounding flag and a map
		// shape. Workmode records the mode Beamforming::workmode must report: 0 for focused, 1 for
		// compounded waves, 2 for one slice per event.
		struct Scenario
		{
			const char* name;
			FrameAcquisition (*acquisition)();
			bool coherentCompounding;
			ChannelDataLayout layout;
			bool perEventMap;
			/// Work mode the beamformer must choose.
			int workmode;
		};

		// The workmode column is asserted before any beamforming, so a wrong mode choice stops the
		// case early.
		const Scenario kScenarios[] = {
		    {"FocusedLinear", Testing::focusedLinearAcquisition, true, ChannelDataLayout(), false, 0},
		    {"FocusedConvex", Testing::focusedConvexAcquisition, false,
		     ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime), true, 0},
		    {"PlaneWaveCompounded", Testing::planeWaveAcquisition, true,
		     ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime), false, 1},
		    {"PlaneWavePerSlice", Testing::planeWaveAcquisition, false,
		     ChannelDataLayout(Axis::SlowTime, Axis::FastTime, Axis::Channels), false, 2},
		    {"DivergingCompounded", Testing::divergingWaveAcquisition, true, ChannelDataLayout(), true, 1},
		    {"DivergingPerSlice", Testing::divergingWaveAcquisition, false,
		     ChannelDataLayout(Axis::Channels, Axis::SlowTime, Axis::FastTime), true, 2},
		};

		// Components is 1 for RF samples and 2 for IQ pairs.
		struct SampleKind
		{
			const char* name;
			int pixelType;
			int components;
			/// Keeps int16 results well inside the int16 range.
			double scaling;
		};

		const SampleKind kSampleKinds[] = {
		    {"Int16", PixelType::Int16, 1, 0.05},
		    {"Float", PixelType::Float, 1, 0.5},
		    {"IqInt16", PixelType::Int16, 2, 0.05},
		    {"IqFloat", PixelType::Float, 2, 0.5},
		};

		// Indexed by the integer that is cast to BeamformerType. Its six entries match Range(0, 6)
		// below.
		const char* const kTypeNames[] = {"Unweighted", "Hamming", "Tukey", "ApertureSize", "ApertureStart",
		                                  "ApertureEnd"};

		using Case = std::tuple<int, int, int>;  // scenario, sample kind, beamformer type

		class BeamformingTest : public ::testing::TestWithParam<Case>
		{
		};

		// Width is passed explicitly because focused scenarios need one output column per event,
		// while the others use a fixed width.
		struct Setup
		{
			const FrameAcquisition* acquisition;
			SampleKind kind;
			int type;
			ChannelDataLayout layout;
			bool coherentCompounding;
			bool perEventMap;
			int workmode;
			int width;
		};

		/// Beamforms random channel data and compares every output sample with the reference.
		void expectMatchesReference(const Setup& c)
		{
			const FrameAcquisition& acquisition = *c.acquisition;
			const SampleKind& kind = c.kind;
			const int events = int(acquisition.events().size());
			const Beamforming beamforming(acquisition);
			ASSERT_EQ(int(beamforming.workmode(c.coherentCompounding)), c.workmode);

			const int width = c.width;
			const int height = 20;
			// Work mode 2 writes one output slice per event. The other modes write a single slice.
			const int slices = c.workmode == 2 ? events : 1;
			const auto data =
			    Testing::randomChannelData(acquisition, kind.pixelType, kind.components, c.layout, std::uint32_t(17 + c.type));
			// Half the array span plus 0.2 mm, so the map reaches past both array edges.
			const double halfWidth = 0.5 * acquisition.transducer().pitch() * acquisition.transducer().numElements() + 0.2;
			const auto map = Testing::samplingMap(width, height, c.perEventMap ? events : 1, -halfWidth, halfWidth, 0.5, 24);
			const auto geometry = Testing::outputGeometry(kind.pixelType, kind.components, width, height, slices);
			// The beamformer gets clones, while the reference below reads the original data and
			// map objects.
			const SharedImage channelImage(data->clone());
			const SharedImage mapImage(map->clone());
			const float fNumber = 0.8f;

			const Velquari::Testing::LogCapture log;
			const auto result = beamforming.beamform(channelImage, c.layout, *geometry, mapImage, fNumber, kind.scaling,
			                                         BeamformerType(c.type), c.coherentCompounding);
			ASSERT_TRUE(result);
			EXPECT_EQ(log.count(3), 0);
			EXPECT_TRUE(result->descriptor().isCompatible(geometry->imgDescPrescan()));
			EXPECT_EQ(result->descriptor().spacing, geometry->imgDescPrescan().spacing);
			const auto mask = std::dynamic_pointer_cast<IntensityMask>(result->mask());
			ASSERT_TRUE(mask);
			EXPECT_EQ(mask->pixelType(), kind.pixelType);
			// Masked int16 pixels hold -32768; masked float pixels hold NaN.
			if (kind.pixelType == PixelType::Int16)
				EXPECT_EQ(mask->maskedValue(), -32768.0);
			else
				EXPECT_TRUE(std::isnan(mask->maskedValue()));

			// The reference request mirrors every argument given to beamform, together with the
			// expected work mode.
			Testing::DasRequest request;
			request.acquisition = &acquisition;
			request.channelData = data.get();
			request.layout = c.layout;
			request.map = map.get();
			request.width = width;
			request.height = height;
			request.slices = slices;
			request.fNumber = fNumber;
			request.scaling = float(kind.scaling);
			request.beamformerType = c.type;
			request.workmode = c.workmode;
			const std::vector<float> expected = Testing::referenceDas(request);
			const std::vector<float> got = Testing::samplesOf(*result);
			ASSERT_EQ(got.size(), expected.size());

			float largest = 0;
			for (float v : expected)
				if (!std::isnan(v))
					largest = std::max(largest, std::abs(v));
			// The tolerance scales with the largest finite reference magnitude. For example, a
			// largest value of 1000 allows 0.02 plus 1e-6.
			const float tolerance = 2e-5f * largest + 1e-6f;
			int valid = 0, invalid = 0;
			for (std::size_t i = 0; i < got.size(); ++i)
			{
				// Samples are stored pixel by pixel, with the components of each pixel adjacent.
				// For example, width 12, height 20 and 2 components put i = 500 at pixel 250: x =
				// 10, y = 0, slice 1.
				const std::size_t pixel = i / std::size_t(kind.components);
				const std::string where = "sample " + std::to_string(i % std::size_t(kind.components)) + " of pixel (" +
				                          std::to_string(pixel % width) + ", " + std::to_string(pixel / width % height) +
				                          ", " + std::to_string(pixel / (std::size_t(width) * height)) + ")";
				if (kind.pixelType == PixelType::Int16)
				{
					// An int16 result may differ by 1 from the reference's own int16 conversion.
					// NaN reference values must come out as the masked value.
					const float want = Testing::referenceInt16(expected[i]);
					if (std::isnan(expected[i]))
						ASSERT_EQ(got[i], -32768.0f) << where;
					else
						ASSERT_NEAR(got[i], want, 1.0f) << where << ": reference " << expected[i];
				}
				else if (std::isnan(expected[i]))
					ASSERT_TRUE(std::isnan(got[i])) << where << ": got " << got[i];
				else
					ASSERT_NEAR(got[i], expected[i], tolerance) << where;
				(std::isnan(expected[i]) ? invalid : valid) += 1;
			}
			// Pixels with data and the NaN pixels of the map are both there.
			EXPECT_GT(valid, int(got.size()) / 2);
			// Each slice must hold at least two masked pixels per component.
			EXPECT_GE(invalid, 2 * kind.components * slices);
		}

		TEST_P(BeamformingTest, matchesTheReferenceSampleForSample)
		{
			const Scenario& scenario = kScenarios[std::get<0>(GetParam())];
			const FrameAcquisition acquisition = scenario.acquisition();
			// Focused scenarios get one column per event; all other scenarios use 12 columns.
			expectMatchesReference({&acquisition, kSampleKinds[std::get<1>(GetParam())], std::get<2>(GetParam()),
			                        scenario.layout, scenario.coherentCompounding, scenario.perEventMap, scenario.workmode,
			                        scenario.workmode == 0 ? int(acquisition.events().size()) : 12});
		}

		// Every sample kind is checked with the Unweighted, Hamming and ApertureSize types, in
		// compounded mode 1.
		TEST(BeamformingCompoundingTest, eventsThatDifferInApertureOrSpeedOfSoundAreNotMixedUp)
		{
			const FrameAcquisition acquisition = Testing::planeWavesOfDifferentSpeedOrAperture();
			for (const SampleKind& kind : kSampleKinds)
				for (int type : {0, 1, 3})
				{
					SCOPED_TRACE(std::string(kind.name) + " " + kTypeNames[type]);
					expectMatchesReference({&acquisition, kind, type, ChannelDataLayout(), true, false, 1, 12});
				}
		}

		TEST(BeamformingCompoundingTest, aperturesOfMoreThanTwoHundredFiftySixElements)
		{
			// Types 0, 2 and 3 are Unweighted, Tukey and ApertureSize, run on float samples with 6
			// columns.
			const FrameAcquisition acquisition = Testing::wideArrayPlaneWaveAcquisition();
			// F-number 0.8 at 24 mm: apertures of up to 300 elements.
			for (int type : {0, 2, 3})
			{
				SCOPED_TRACE(kTypeNames[type]);
				expectMatchesReference({&acquisition, kSampleKinds[1], type, ChannelDataLayout(), true, false, 1, 6});
			}
		}

		// The name joins scenario, sample kind and type name, for example
		// "FocusedLinear_Int16_Unweighted".
		std::string caseName(const ::testing::TestParamInfo<Case>& info)
		{
			return std::string(kScenarios[std::get<0>(info.param)].name) + "_" +
			       kSampleKinds[std::get<1>(info.param)].name + "_" + kTypeNames[std::get<2>(info.param)];
		}

		// There are 6 scenarios x 4 sample kinds x 6 types, giving 144 parameterised cases.
		INSTANTIATE_TEST_SUITE_P(AllCombinations, BeamformingTest,
		                         ::testing::Combine(::testing::Range(0, int(std::size(kScenarios))),
		                                            ::testing::Range(0, int(std::size(kSampleKinds))),
		                                            ::testing::Range(0, 6)),
		                         caseName);
	}
}
