#include "tool/ScanConvertedPixels.h"
#include "SimulatedStream.h"
#include "LoadedPluginTest.h"
#include "StreamChain.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/US/FrameGeometry.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundComponents.h>

#include <gtest/gtest.h>

#include <cmath>

namespace Velquari::Tool::Testing
{
	namespace
	{
		using Clock = std::chrono::steady_clock;

		/// The default sequence's pulse: 5 MHz at 1540 m/s.
		constexpr double kWavelength = 1540000 / 5e6;  // mm
		/// Where the point phantom sits by default (mm; lateral, depth).
		const Eigen::Vector2d kPhantom(0, 10);
		/// Echoes shallower than this hold the transmit pulse as the elements receive it.
		constexpr double kTransmitDepth = 3;


		struct SimulationCase
		{
			const char* name;
			const char* pixelType;
			std::array<int, 3> layout;
		};

		/// The simulated stream and the chain as "velquari stream" makes them, on the plug-in
		/// loaded through its entry points.
		class SimulatedChainTest : public LoadedPluginTest<::testing::TestWithParam<SimulationCase>>
		{
		};
	}

	TEST_P(SimulatedChainTest, ThePointPhantomAppearsWithinAWavelengthOfItsPlace)
	{
		StreamOptions options;
		options.pixelType = GetParam().pixelType;
		options.layout = GetParam().layout;
		GL::ScopedContext context;
		const std::unique_ptr<ImageStream> stream =
		    createSimulatedStream(simulatedStreamConfiguration(options, defaultSequence()));
		ASSERT_NE(stream, nullptr);
		EXPECT_EQ(stream->kind(), 6);
		constexpr std::uint64_t kFrames = 2;
		std::vector<StreamChain::Frame> frames;
		{
			StreamChain chain(*stream, ChainSettings());
			chain.setFrameLimit(kFrames);
			ASSERT_TRUE(stream->start());
			const Clock::time_point until = Clock::now() + std::chrono::seconds(120);
			while (frames.size() < kFrames)
			{
				std::optional<StreamChain::Frame> frame = chain.waitForFrame(until);
				if (!frame)
					break;
				frames.push_back(std::move(*frame));
			}
			stream->stop();
			ASSERT_EQ(frames.size(), kFrames) << chain.executorProblems() << " " << chain.failure().value_or("");
		}
		for (const StreamChain::Frame& frame : frames)
		{
			SCOPED_TRACE(::testing::Message() << "frame " << frame.index);
			ASSERT_EQ(frame.set->size(), 1);
			const SharedImage& image = *frame.set->get(0);
			const auto* metadata = image.components().getExact<FrameGeometryMetadata>();
			ASSERT_TRUE(metadata && metadata->frameGeometry());
			int grey = 0;
			const Eigen::Vector2d found = brightestPixel(
			    image, *metadata->frameGeometry(), [](double, double depth) { return depth >= kTransmitDepth; }, grey);
			EXPECT_LT((found - kPhantom).norm(), kWavelength) << "brightest at " << found.transpose();
			EXPECT_GT(grey, 200);
		}
		EXPECT_LT(frames[0].deviceTime, frames[1].deviceTime);
	}

	INSTANTIATE_TEST_SUITE_P(Frames, SimulatedChainTest,
	                         ::testing::Values(SimulationCase{"int16", "int16", {0, 1, 2}},
	                                           SimulationCase{"float", "float", {0, 1, 2}},
	                                           SimulationCase{"int16SamplesEventsChannels", "int16", {1, 2, 0}}),
	                         [](const ::testing::TestParamInfo<SimulationCase>& info) {
		                         return std::string(info.param.name);
	                         });
}
