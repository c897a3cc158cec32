// The simulated stream checks its memory budget again on every setting that changes what the
// sequence needs, and keeps what it had when the new value would exceed it.
#include "SimulatedStreamTestSupport.h"
#include "support/PluginShadersGlTest.h"

#include "model/SequenceFootprint.h"
#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Velquari::US
{
	using Testing::TestSimulatedStream;
	using Velquari::Testing::LogCapture;

	namespace
	{
		constexpr const char* kCategory = "SimulatedChannelDataStream";
		constexpr int kGrid = int(SimulatedChannelDataStream::PhantomType::Grid5mm);
		constexpr int kPoint = int(SimulatedChannelDataStream::PhantomType::Point);

		/// `count` of the tool's default acquisition: 11 plane waves on 128 elements, 40 mm deep,
		/// sampled at 20 MHz (about 3.6 MiB of int16 samples each).
		AcquisitionSequence defaultAcquisitions(int count)
		{
			FrameParameters p;
			p.eventType = EventType::PlaneWave;
			p.endDepth = 40;
			p.pulseFrequency = 5e6;
			p.pulseLength = 2;
			p.speedOfSound = 1540000;
			p.maxTransmitAperture = 128;
			p.maxReceiveAperture = 128;
			p.receiveSamplingFrequency = 20e6;
			p.planeWave = {0.3, 1, 11};
			const FrameAcquisition acquisition(Transducer::createLinear(128, 0.3), p);
			return AcquisitionSequence(std::vector<FrameAcquisition>(std::size_t(count), acquisition));
		}

		/// A stream of simple echoes of a point (SIMUS off, no noise), int16, streaming `sequence`.
		void streaming(SimulatedChannelDataStream& stream, const AcquisitionSequence& sequence)
		{
			stream.setUseSIMUS(false);
			stream.setNoiseAmplitude(0.0);
			stream.setPixelType(PixelType::Int16);
			stream.setPhantomType(kPoint);
			ASSERT_EQ(stream.setAcquisitionSequence(sequence), std::nullopt);
		}

		std::string budgetRefusal(const AcquisitionSequence& sequence, int pixelBytes, int scatterers)
		{
			const std::optional<std::string> refusal = streamingRefusal(sequence, pixelBytes, scatterers);
			EXPECT_TRUE(refusal);
			return refusal.value_or("");
		}
	}

	using SimulatedStreamBudget = Testing::PluginShadersGlTest;

	// 70 acquisitions fit as int16 samples, not as float ones; 25 fit with one scatterer, not with
	// the 66 of the grid, whose echo locations take 45 MiB per acquisition.
	TEST_F(SimulatedStreamBudget, PixelAndPhantomTypesPastTheBudgetAreRefused)
	{
		const AcquisitionSequence seventy = defaultAcquisitions(70);
		TestSimulatedStream stream;
		streaming(stream, seventy);
		{
			LogCapture log;
			stream.setPixelType(PixelType::Float);
			EXPECT_EQ(stream.pixelType(), PixelType::Int16);
			EXPECT_TRUE(log.contains(4, kCategory,
			                         "Pixel type " + std::to_string(PixelType::Float) + " is refused for the sequence: " +
			                             budgetRefusal(seventy, 4, 1) + "; keeping pixel type " +
			                             std::to_string(PixelType::Int16)));
			EXPECT_EQ(log.count(), 1);
		}

		const AcquisitionSequence twentyFive = defaultAcquisitions(25);
		ASSERT_EQ(stream.setAcquisitionSequence(twentyFive), std::nullopt);
		stream.setPixelType(PixelType::Float);
		EXPECT_EQ(stream.pixelType(), PixelType::Float) << "25 acquisitions fit as float samples";
		stream.setPixelType(PixelType::Int16);
		{
			LogCapture log;
			stream.setPhantomType(kGrid);
			EXPECT_EQ(stream.phantomType(), kPoint);
			EXPECT_TRUE(log.contains(4, kCategory,
			                         "Phantom type 1 is refused for the sequence: " + budgetRefusal(twentyFive, 2, 66) +
			                             "; keeping phantom type 0"));
			EXPECT_EQ(log.count(), 1);
		}
		EXPECT_EQ(stream.getNextAcquisition().size(), 25u) << "the stream goes on as it was";

		// With fewer acquisitions the grid fits.
		ASSERT_EQ(stream.setAcquisitionSequence(defaultAcquisitions(7)), std::nullopt);
		stream.setPhantomType(kGrid);
		EXPECT_EQ(stream.phantomType(), kGrid);
	}

	// The sequence setter says why it refused, as it logs it.
	TEST_F(SimulatedStreamBudget, RefusedSequencesAreReturnedWithTheReason)
	{
		TestSimulatedStream stream;
		streaming(stream, defaultAcquisitions(7));
		stream.setPhantomType(kGrid);
		const AcquisitionSequence twentyFive = defaultAcquisitions(25);
		LogCapture log;
		const std::optional<std::string> refusal = stream.setAcquisitionSequence(twentyFive);
		EXPECT_EQ(refusal, std::optional<std::string>(budgetRefusal(twentyFive, 2, 66)));
		ASSERT_TRUE(refusal);
		EXPECT_TRUE(log.contains(4, kCategory, *refusal));
		EXPECT_EQ(stream.size(), 7);
	}

	// A configuration is checked as a whole: a sequence it refuses leaves the one streamed, and a
	// pixel or phantom type that one cannot be streamed with is refused too.
	TEST_F(SimulatedStreamBudget, ConfigurationsPastTheBudgetKeepWhatStreams)
	{
		const AcquisitionSequence seventy = defaultAcquisitions(70);
		TestSimulatedStream stream;
		streaming(stream, seventy);
		Properties floatSamples;
		floatSamples.setParam("pixelType", int(PixelType::Float));
		{
			LogCapture log;
			stream.configure(&floatSamples);
			EXPECT_EQ(stream.pixelType(), PixelType::Int16);
			EXPECT_EQ(stream.size(), 70);
			EXPECT_TRUE(log.contains(4, kCategory,
			                         "Pixel type " + std::to_string(PixelType::Float) + " is refused for the sequence: " +
			                             budgetRefusal(seventy, 4, 1) + "; keeping pixel type " +
			                             std::to_string(PixelType::Int16)));
		}

		// With a sequence that fits as float samples, both are taken.
		defaultAcquisitions(7).configuration(floatSamples.addSubProperties("sequence"));
		floatSamples.setParam("phantomType", kGrid);
		stream.configure(&floatSamples);
		EXPECT_EQ(stream.pixelType(), PixelType::Float);
		EXPECT_EQ(stream.phantomType(), kGrid);
		EXPECT_EQ(stream.size(), 7);
	}
}
