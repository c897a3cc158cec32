#include "ToolFixture.h"

#include <velquari/US/UltrasoundComponents.h>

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

	TEST_F(ToolSplitChainTest, EnvelopeDetectionOfAReReadBeamformedFileGivesTheImageOfOneRun)
	{
		// A sector of plane waves: the beamformed image holds NaN outside the frame, which a file
		// keeps as samples but not as a mask.
		US::FrameParameters p;
		p.eventType = US::EventType::PlaneWave;
		p.endDepth = 20;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = 64;
		p.maxReceiveAperture = 64;
		p.receiveSamplingFrequency = 20e6;
		p.planeWave = {0.8, 1, 15};
		const US::FrameAcquisition acquisition(US::Transducer::createLinear(64, 0.3), p);
		const std::vector<US::Testing::PointScatterer> points = {{Eigen::Vector2d(-9, 14), 1}, {Eigen::Vector2d(0, 8), 1}};
		const std::string input = writeSet(*US::Testing::pointScattererSet(acquisition, points, {}), "channels.qxf");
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
}
