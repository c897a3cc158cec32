#include "tool/ScanConvertedPixels.h"
#include "SimulatedStream.h"
#include "LoadedPluginTest.h"
#include "StepErrorsToChain.h"
#include "StreamChain.h"
#include "support/LogCapture.h"
#include "support/ProcessorTimeBudget.h"
#include "support/ScopedEnvironmentVariable.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Stream/ImageStreamData.h>
#include <velquari/Stream/StreamAlgorithmBase.h>
#include <velquari/US/FrameGeometry.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundComponents.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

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


		/// Adds frames out of `chain` to `frames` until it holds `count`; fails saying what it waited
		/// for once the chain failed (a step that refuses a frame fails it at once: no frame it
		/// refused is coming). The full-size frames of a test cost the process about a minute and a
		/// half of processor time in a sanitizer build, which a loaded machine stretches on the wall
		/// without bound: the wait is bounded by the processor time spent instead, ten times that
		/// cost (the test program's ceiling on the wall ends a wait on a chain that hangs).
		::testing::AssertionResult collectFrames(StreamChain& chain, std::size_t count,
		                                         std::vector<StreamChain::Frame>& frames)
		{
			const StepErrorsToChain refusals(chain);
			const Velquari::Testing::ProcessorTimeBudget budget(std::chrono::minutes(15));
			while (frames.size() < count && !chain.failure() && !budget.spent())
				if (std::optional<StreamChain::Frame> frame = chain.waitForFrame(Clock::now() + std::chrono::seconds(1)))
					frames.push_back(std::move(*frame));
			if (frames.size() == count)
				return ::testing::AssertionSuccess();
			const std::string problems = chain.executorProblems();
			return ::testing::AssertionFailure()
			       << "waited for " << count << " frames out of the chain, " << frames.size() << " came of "
			       << chain.framesEmitted() << " emitted: "
			       << chain.failure().value_or("the processor time allowed for them was spent")
			       << (problems.empty() ? "" : "; " + problems);
		}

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
			const ::testing::AssertionResult collected = collectFrames(chain, kFrames, frames);
			stream->stop();
			ASSERT_TRUE(collected);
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

	namespace
	{
		struct PhantomCase
		{
			const char* name;
			const char* phantom;
		};

		class SimulatedChainPhantomTest : public LoadedPluginTest<::testing::TestWithParam<PhantomCase>>
		{
		};

		/// The largest magnitude among the valid samples of an int16 image (-32768 marks invalid ones),
		/// and how many lie at either end of the range.
		std::pair<int, int> peakAndClipped(const SharedImage& image)
		{
			const auto& samples = dynamic_cast<const TypedImage<std::int16_t>&>(image.mem());
			const std::size_t count = samples.descriptor().pixelCount() * std::size_t(samples.descriptor().channels);
			int peak = 0, clipped = 0;
			for (std::size_t i = 0; i < count; ++i)
			{
				const int v = samples.pointer()[i];
				if (v == -32768)
					continue;
				peak = std::max(peak, std::abs(v));
				clipped += v == 32767 || v == -32767;
			}
			return {peak, clipped};
		}
	}

	// The beamformer sums int16 channel data into int16 pixels: every frame out of the chain was
	// beamformed without a clipped echo (the grid's 66 echoes add up past the range at the
	// beamformer's own scale), with 0 dB on its peak, and the point still lies at its place.
	TEST_P(SimulatedChainPhantomTest, NoFrameOutWasBeamformedClipped)
	{
		StreamOptions options;
		options.phantom = GetParam().phantom;
		GL::ScopedContext context;
		const std::unique_ptr<ImageStream> stream =
		    createSimulatedStream(simulatedStreamConfiguration(options, defaultSequence()));
		ASSERT_NE(stream, nullptr);
		constexpr std::uint64_t kFrames = 3;
		std::mutex mutex;
		std::map<std::uint64_t, std::pair<int, int>> beamformed;  // by device time
		std::vector<StreamChain::Frame> frames;
		std::optional<Properties> envelope;
		const Velquari::Testing::LogCapture log;
		{
			StreamChain chain(*stream, ChainSettings());
			chain.setFrameLimit(kFrames);
			auto* executor = dynamic_cast<StreamAlgorithm*>(chain.steps().front().executor);
			ASSERT_NE(executor, nullptr);
			auto* beamformedStream = dynamic_cast<ImageStream*>(executor->stream());
			ASSERT_NE(beamformedStream, nullptr);
			const SignalConnectionPtr connection =
			    beamformedStream->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
				    const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
				    if (!frame || !frame->images() || frame->size() == 0)
					    return;
				    const std::pair<int, int> found = peakAndClipped(*frame->images()->get(0));
				    std::lock_guard<std::mutex> lock(mutex);
				    beamformed[data->timestampDevice()] = found;
			    });
			ASSERT_TRUE(stream->start());
			const ::testing::AssertionResult collected = collectFrames(chain, kFrames, frames);
			stream->stop();
			connection->disconnect();
			envelope = chain.envelopeConfiguration();
			ASSERT_TRUE(collected);
		}
		ASSERT_TRUE(envelope.has_value());
		double reference = 0;
		ASSERT_TRUE(envelope->param("referenceAmplitude", reference));
		// 0 dB at the envelope's peak: no pixel lies above it.
		for (const Velquari::Testing::LogCapture::Entry& e : log.entries())
			EXPECT_EQ(e.message.find("above the reference amplitude"), std::string::npos) << e.message;
		for (const StreamChain::Frame& frame : frames)
		{
			SCOPED_TRACE(::testing::Message() << "frame " << frame.index);
			std::lock_guard<std::mutex> lock(mutex);
			const auto found = beamformed.find(frame.deviceTime);
			ASSERT_NE(found, beamformed.end());
			const auto [peak, clipped] = found->second;
			EXPECT_EQ(clipped, 0) << "peak " << peak;
			// 0 dB on the envelope's peak of a frame like it (frames differ by their noise only):
			// at or above its samples, which sample the carrier, within 3 dB of them at four or more rows
			// a carrier cycle; a clipped frame's would lie at the bound.
			EXPECT_GE(reference, 0.95 * peak);
			EXPECT_LE(reference, 1.5 * peak);
		}
		if (std::string(GetParam().phantom) == "point")
		{
			const SharedImage& image = *frames.back().set->get(0);
			const auto* metadata = image.components().getExact<FrameGeometryMetadata>();
			ASSERT_TRUE(metadata && metadata->frameGeometry());
			int grey = 0;
			const Eigen::Vector2d found = brightestPixel(
			    image, *metadata->frameGeometry(), [](double, double depth) { return depth >= kTransmitDepth; }, grey);
			EXPECT_LT((found - kPhantom).norm(), kWavelength) << "brightest at " << found.transpose();
		}
	}

	INSTANTIATE_TEST_SUITE_P(Phantoms, SimulatedChainPhantomTest,
	                         ::testing::Values(PhantomCase{"point", "point"}, PhantomCase{"grid", "grid"}),
	                         [](const ::testing::TestParamInfo<PhantomCase>& info) { return std::string(info.param.name); });

	namespace
	{
		class SimulatedChainRefusalTest : public LoadedPluginTest<>
		{
		};
	}

	// With too little memory for any frame, beamforming refuses every one: the wait for frames
	// ends at the first refusal with the step's reason, instead of waiting for frames that never come.
	TEST_F(SimulatedChainRefusalTest, AStepThatRefusesEveryFrameEndsTheWaitWithItsReason)
	{
		const Velquari::Testing::ScopedEnvironmentVariable limit("QUORVANE_MEMORY_LIMIT_MIB", "1");
		GL::ScopedContext context;
		const std::unique_ptr<ImageStream> stream =
		    createSimulatedStream(simulatedStreamConfiguration(StreamOptions(), defaultSequence()));
		ASSERT_NE(stream, nullptr);
		std::vector<StreamChain::Frame> frames;
		StreamChain chain(*stream, ChainSettings());
		ASSERT_TRUE(stream->start());
		const ::testing::AssertionResult collected = collectFrames(chain, 2, frames);
		stream->stop();
		EXPECT_FALSE(collected);
		EXPECT_TRUE(frames.empty());
		const std::string message = collected.message();
		EXPECT_NE(message.find("waited for 2 frames out of the chain, 0 came of "), std::string::npos) << message;
		EXPECT_NE(message.find(" emitted: a step refused a frame: BeamformingAlgorithm: Beamforming into "),
		          std::string::npos)
		    << message;
		EXPECT_NE(message.find("(QUORVANE_MEMORY_LIMIT_MIB=1)"), std::string::npos) << message;
	}
}
