#include "ToolFixture.h"

#include <velquari/US/UltrasoundComponents.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace Velquari::Tool::Testing
{
	class ToolSplitChainTest : public ToolTest
	{
	protected:
		static void SetUpTestSuite()
		{
			ToolTest::SetUpTestSuite();
			registerUltrasoundComponents();
		}
	};

	TEST_F(ToolSplitChainTest, AChainRunsFrameByFrameAndKeepsNoWholeIntermediateSet)
	{
		// Frames beamformed into 512 x 2048 floats (4 MiB each) and envelope-detected into 8 bits:
		// the beamformed set must never be held whole, nor the channel data (read a frame at a
		// time), so the peak memory does not grow with the frames.
		const US::FrameAcquisition acquisition = linearPlaneWaveAcquisition(64, 20, 0.01, 3);
		const auto one = US::Testing::pointScattererSet(acquisition, {{Eigen::Vector2d(0, 10), 1}}, {});
		Properties beamforming;
		beamforming.setParam("outputSize", Eigen::Vector2i(512, 2048));
		const std::string beamformingXml = writeXml(beamforming, "beamforming.xml");
		Properties envelope;
		envelope.setParam("decimationFactor", 4);
		const std::string envelopeXml = writeXml(envelope, "envelope.xml");

		// One malloc arena for the tool: the high-water marks of per-thread arenas vary with the
		// machine's load by tens of MiB, as much as the difference this test looks for.
		struct OneArena
		{
			OneArena() { setenv("MALLOC_ARENA_MAX", "1", 1); }
			~OneArena() { unsetenv("MALLOC_ARENA_MAX"); }
		} oneArena;
		const auto chain = [&](int frames) {
			SharedImageSet set = *one;
			for (int i = 1; i < frames; ++i)
			{
				set.add(std::make_shared<SharedImage>(*one->get(0)));
				set.setTimestamp(i, 0.1 * i);
			}
			set.setKind(frames > 1 ? 3 : 1);
			const std::string input = writeSet(set, fmt::format("frames-{}.qxf", frames));
			const std::string output = scratch.file(fmt::format("frames-{}-out.qxf", frames));
			RunResult r = velquari({"run", "Beamforming", "--config", beamformingXml, "then", "EnvelopeDetection",
			                        "--config", envelopeXml, "--input", input, "--output", output});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			return std::pair{r, readImageSet(output)};
		};
		const auto [single, reference] = chain(1);
		const auto [few, fewFrames] = chain(8);
		const auto [many, result] = chain(32);

		// Progress counts the frames of the whole input.
		EXPECT_NE(many.err.find("[progress] Beamforming: 32/32 (100%)"), std::string::npos) << many.err;
		EXPECT_NE(many.err.find("[progress] Envelope Detection: 16/32 (50%)"), std::string::npos) << many.err;
		// Every frame as the one-frame run gives it, with its timestamp.
		ASSERT_TRUE(reference && result);
		ASSERT_EQ(result->size(), 32);
		EXPECT_EQ(result->kind(), 3);
		const MemImage& expected = reference->get(0)->mem();
		for (int i = 0; i < 32; ++i)
		{
			const MemImage& frame = result->get(i)->mem();
			ASSERT_EQ(frame.descriptor().dimensions(), expected.descriptor().dimensions());
			EXPECT_EQ(0, std::memcmp(frame.data(), expected.data(), expected.descriptor().byteSize())) << i;
			EXPECT_DOUBLE_EQ(result->timestamp(i), 0.1 * i);
		}
		// 24 more frames: 96 MiB of beamformed images (and more for their copies) if the set were
		// held whole. The allowance covers what the allocator keeps from run to run.
		const long grown = many.peakKilobytes - few.peakKilobytes;
		EXPECT_LT(grown, 40 * 1024) << "peak " << single.peakKilobytes << " KiB for one frame, "
		                                         << few.peakKilobytes << " for 8, " << many.peakKilobytes << " for 32";
	}

	class ToolReReadChainTest : public ToolSplitChainTest, public ::testing::WithParamInterface<int>
	{
	};

	TEST_P(ToolReReadChainTest, EnvelopeDetectionOfAReReadBeamformedFileGivesTheImageOfOneRun)
	{
		// A sector of plane waves: the beamformed image holds no value outside the frame (NaN in
		// float, -32768 in int16), which a file keeps as samples but not as a mask.
		const US::FrameAcquisition acquisition = linearPlaneWaveAcquisition(64, 20, 0.8, 15);
		const std::vector<US::Testing::PointScatterer> points = {{Eigen::Vector2d(-9, 14), 1}, {Eigen::Vector2d(0, 8), 1}};
		US::Testing::ChannelDataFormat format;
		format.pixelType = GetParam();
		const std::string input = writeSet(*US::Testing::pointScattererSet(acquisition, points, format), "channels.qxf");
		Properties beamforming;
		beamforming.setParam("outputSize", Eigen::Vector2i(128, 512));
		const std::string beamformingXml = writeXml(beamforming, "beamforming.xml");
		const std::string beamformed = scratch.file("beamformed.qxf");
		const RunResult first =
		    velquari({"run", "Beamforming", "--config", beamformingXml, "--input", input, "--output", beamformed});
		ASSERT_EQ(first.exitCode, 0) << first.err;

		for (const bool normalize : {true, false})
		{
			SCOPED_TRACE(normalize ? "8 bits" : "decibels");
			Properties envelope;
			envelope.setParam("samplingFrequency", 40.0);
			envelope.setParam("demodulationFrequency", 5.0);
			envelope.setParam("decimationFactor", 4);
			envelope.setParam("referenceAmplitude", 1000.0);
			envelope.setParam("normalizeEnvelope", normalize);
			const std::string envelopeXml = writeXml(envelope, "envelope.xml");
			const std::string oneRun = scratch.file("one-run.qxf");
			const std::string split = scratch.file("split.qxf");
			const RunResult chain = velquari({"run", "Beamforming", "--config", beamformingXml, "then", "EnvelopeDetection",
			                                  "--config", envelopeXml, "--input", input, "--output", oneRun});
			ASSERT_EQ(chain.exitCode, 0) << chain.err;
			const RunResult second =
			    velquari({"run", "EnvelopeDetection", "--config", envelopeXml, "--input", beamformed, "--output", split});
			ASSERT_EQ(second.exitCode, 0) << second.err;

			const auto a = readImageSet(oneRun);
			const auto b = readImageSet(split);
			ASSERT_TRUE(a && b);
			ASSERT_EQ(a->size(), 1);
			ASSERT_EQ(b->size(), 1);
			const MemImage& x = a->get(0)->mem();
			const MemImage& y = b->get(0)->mem();
			ASSERT_EQ(x.descriptor().dimensions(), Eigen::Vector3i(128, 128, 1));
			ASSERT_EQ(y.descriptor().dimensions(), x.descriptor().dimensions());
			ASSERT_EQ(y.descriptor().pixelType, x.descriptor().pixelType);
			// Byte for byte (NaN outside the frame in decibels compares by its bits); both images
			// have pixels outside the frame.
			EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.descriptor().byteSize()));
			std::size_t outside = 0;
			for (std::size_t i = 0; i < x.descriptor().pixelCount(); ++i)
				outside += normalize ? static_cast<const std::uint8_t*>(x.data())[i] == 0
				                     : std::isnan(static_cast<const float*>(x.data())[i]);
			EXPECT_GT(outside, 100u);
			EXPECT_LT(outside, x.descriptor().pixelCount() / 2);
		}
	}

	INSTANTIATE_TEST_SUITE_P(PixelTypes, ToolReReadChainTest, ::testing::Values(PixelType::Float, PixelType::Int16),
	                         [](const ::testing::TestParamInfo<int>& info) {
		                         return info.param == PixelType::Int16 ? std::string("Int16") : std::string("Float");
	                         });
}
