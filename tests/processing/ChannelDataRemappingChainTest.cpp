// Remapping must not change what channel data shows: point scatterers recorded on scrambled
// channels, beamformed as they are and after remapping (which also transposes them), give the
// same image.
#include "processing/BeamformingAlgorithm.h"
#include "processing/ChannelDataRemappingAlgorithm.h"

#include "ProcessingTestSupport.h"
#include "sdk/GL/GlTest.h"
#include "support/PointScatterers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		using namespace Velquari::US::Testing;
		using Axis = ChannelDataLayout::Axis;

		struct Case
		{
			std::string name;
			/// The acquisition with the channels the system recorded on.
			std::function<FrameAcquisition()> acquisition;
			int pixelType;
			bool iq;
		};

		std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

		/// 64 focused beams with apertures of 32 elements sliding over 64 elements; element j is
		/// recorded on channel j.
		FrameAcquisition focusedOnElementChannels()
		{
			FrameAcquisition acquisition = linearAcquisition(EventType::Focused, 64, 64, 32);
			for (PulseEchoEvent& event : acquisition.events())
			{
				auto& mapping = event.receive.elementToChannelMapping;
				std::iota(mapping.begin(), mapping.end(), event.receive.apertureFirst);
			}
			return acquisition;
		}

		/// 3 plane waves received on all 64 elements, each event on its own random order of the
		/// 64 channels.
		FrameAcquisition planeWavesOnShuffledChannels()
		{
			FrameAcquisition acquisition = linearAcquisition(EventType::PlaneWave, 3);
			std::mt19937 generator(17);
			for (PulseEchoEvent& event : acquisition.events())
				std::shuffle(event.receive.elementToChannelMapping.begin(), event.receive.elementToChannelMapping.end(),
				             generator);
			return acquisition;
		}

		std::vector<Case> cases()
		{
			std::vector<Case> all;
			const std::vector<std::pair<std::string, std::function<FrameAcquisition()>>> acquisitions = {
			    {"Focused", focusedOnElementChannels}, {"PlaneWaves", planeWavesOnShuffledChannels}};
			for (const auto& [name, make] : acquisitions)
				for (int pixelType : {PixelType::Int16, PixelType::Float})
					for (bool iq : {false, true})
						all.push_back({name + (pixelType == PixelType::Int16 ? "Int16" : "Float") + (iq ? "Iq" : "Rf"),
						               make, pixelType, iq});
			return all;
		}

		/// The beamformed images of a channel-data set, downloaded.
		std::unique_ptr<MemImage> beamform(const SharedImageSet& set, bool int16)
		{
			BeamformingAlgorithm algorithm(&set);
			algorithm.outputSize = Eigen::Vector2i(96, 160);
			algorithm.outputValueScaling = int16 ? 0.004 : 1.0;
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Success);
			OwningDataList output = algorithm.takeOutput();
			if (output.size() != 1)
				return nullptr;
			const auto& result = dynamic_cast<const SharedImageSet&>(*output.at(0));
			return result.size() == 1 ? result.get(0)->mem().clone() : nullptr;
		}

		double sample(const MemImage& image, std::size_t i)
		{
			if (image.descriptor().pixelType == PixelType::Int16)
				return static_cast<const std::int16_t*>(image.data())[i];
			return static_cast<const float*>(image.data())[i];
		}
	}

	class ChannelDataRemappingChain : public GL::Testing::GlTest, public ::testing::WithParamInterface<Case>
	{
	};

	TEST_P(ChannelDataRemappingChain, remappedDataBeamformsToTheSameImage)
	{
		const Case& c = GetParam();
		const FrameAcquisition acquisition = c.acquisition();
		ChannelDataFormat format;
		format.pixelType = c.pixelType;
		format.iq = c.iq;
		format.layout = ChannelDataLayout(Axis::FastTime, Axis::Channels, Axis::SlowTime);
		const auto original =
		    pointScattererSet(acquisition, {{{-3.1, 11.3}, 1.0}, {{3.4, 21.7}, 0.7}, {{0.2, 16.0}, 0.5}}, format);
		// The remapper's `compute` reads each frame's own description only.
		for (int i = 0; i < original->size(); ++i)
			original->components(i) = original->components();
		original->components().clear();

		ChannelDataRemappingAlgorithm remapping(original.get());
		remapping.compute();
		ASSERT_EQ(remapping.status(), Algorithm::Success);
		OwningDataList remapped = remapping.takeOutput();
		ASSERT_EQ(remapped.size(), 1);
		const auto& remappedSet = dynamic_cast<const SharedImageSet&>(*remapped.at(0));
		ASSERT_TRUE(BeamformingAlgorithm::createCompatible(remapped.dataList(), nullptr));

		const bool int16 = c.pixelType == PixelType::Int16;
		const auto expected = beamform(*original, int16);
		const auto actual = beamform(remappedSet, int16);
		ASSERT_TRUE(expected && actual);
		ASSERT_EQ(actual->descriptor(), expected->descriptor());

		const std::size_t count = expected->descriptor().pixelCount() * std::size_t(expected->descriptor().channels);
		double peak = 0;
		for (std::size_t i = 0; i < count; ++i)
			if (std::isfinite(sample(*expected, i)) && sample(*expected, i) != -32768)
				peak = std::max(peak, std::abs(sample(*expected, i)));
		// Not an image of zeros: the scatterers are there.
		ASSERT_GT(peak, int16 ? 100.0 : 1.0);
		// The same samples are summed in the same order; only where they are read from differs.
		const double tolerance = int16 ? 0.0 : 1e-6 * peak;
		int mismatches = 0;
		for (std::size_t i = 0; i < count; ++i)
		{
			const double a = sample(*actual, i);
			const double e = sample(*expected, i);
			const bool same = std::isnan(e) ? std::isnan(a) : std::abs(a - e) <= tolerance;
			if (!same && ++mismatches <= 5)
				ADD_FAILURE() << "sample " << i << ": " << a << ", expected " << e;
		}
		EXPECT_EQ(mismatches, 0);
	}

	INSTANTIATE_TEST_SUITE_P(FocusedAndPlaneWaves, ChannelDataRemappingChain, ::testing::ValuesIn(cases()),
	                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });
}
