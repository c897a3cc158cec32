#include "model/SequenceFootprint.h"

#include "FrameAcquisitionTestReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Velquari::US;

namespace
{
	const Transducer kProbe = Transducer::createLinear(32, 0.3);

	/// An event receiving on elements [first, last] and transmitting on [txFirst, txLast], with
	/// `samples` samples per trace (1 MHz sampling).
	PulseEchoEvent event(int first, int last, int txFirst, int txLast, double samples)
	{
		PulseEchoEvent e;
		e.receive.apertureFirst = first;
		e.receive.apertureLast = last;
		e.receive.elementToChannelMapping.assign(std::size_t(last - first + 1), 0);
		e.transmit.apertureFirst = txFirst;
		e.transmit.apertureLast = txLast;
		e.receive.samplingFrequency = 1e6;
		e.receive.endTime = samples / 1e6;
		return e;
	}

	FrameAcquisition acquisitionOf(std::vector<PulseEchoEvent> events) { return FrameAcquisition(kProbe, std::move(events)); }
}

// Channel data and pulse locations count every fired event, repeats included, with the frame
// extent of its acquisition's first event.
TEST(SequenceFootprint, CountsEveryFiredEventOfEveryAcquisition)
{
	const FrameAcquisition a = acquisitionOf({event(0, 15, 4, 11, 100.5), event(0, 15, 4, 11, 100.5)});
	const FrameAcquisition b = acquisitionOf({event(0, 31, 0, 31, 250)});
	using Entry = AcquisitionSequence::EventIndex;
	const std::vector<Entry> order{{0, 0}, {1, 0}, {0, 1}, {0, 0}, {0, 1}, {1, 0}};
	const AcquisitionSequence sequence({a, b}, order, std::vector<std::optional<double>>(order.size()));

	for (const auto& [pixelBytes, scatterers] : {std::pair{2, 1}, std::pair{4, 66}})
	{
		std::uint64_t channelData = 0, locations = 0;
		for (const Entry& entry : order)
		{
			const bool first = entry.acquisitionIndex == 0;
			const std::uint64_t channels = first ? 16 : 32, samples = first ? 100 : 250, transmitters = first ? 8 : 32;
			// The first acquisition's samples go through the chain too.
			const std::uint64_t bytesPerSample = first ? std::uint64_t(pixelBytes) * (kStreamCopies + kChainCopies) + kChainFloatBytes
			                                           : std::uint64_t(pixelBytes) * kStreamCopies;
			channelData += channels * samples * bytesPerSample;
			locations += channels * (1 + transmitters * std::uint64_t(scatterers)) * 4;
		}
		const SequenceFootprint footprint = sequenceFootprint(sequence, pixelBytes, scatterers);
		EXPECT_EQ(footprint.channelData, channelData) << pixelBytes;
		EXPECT_EQ(footprint.pulseLocations, locations) << pixelBytes;
		EXPECT_GT(footprint.records, 0u);
		EXPECT_EQ(footprint.total(), footprint.channelData + footprint.pulseLocations + footprint.records);
		EXPECT_EQ(streamingRefusal(sequence, pixelBytes, scatterers), std::nullopt);
	}
}

// An acquisition that can never give a frame is named with its reason.
TEST(SequenceFootprint, AcquisitionsWithoutFramesAreRefused)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		PulseEchoEvent first;
		const char* message;
	};
	const Case cases[] = {
	    {event(0, 15, 0, 15, 0), "FrameAcquisition 1 gives no frames: its first event has 16 receiving elements and 0 "
	                             "samples (receive sampling frequency times end time)"},
	    {event(0, 15, 0, 15, 0.9), "FrameAcquisition 1 gives no frames: its first event has 16 receiving elements and "
	                               "0.9 samples (receive sampling frequency times end time)"},
	    {event(0, 15, 0, 15, nan), "FrameAcquisition 1 gives no frames: its first event has 16 receiving elements and "
	                               "nan samples (receive sampling frequency times end time)"},
	    {event(0, 15, 0, 15, std::numeric_limits<double>::infinity()),
	     "FrameAcquisition 1 gives no frames: its first event has 16 receiving elements and inf samples (receive "
	     "sampling frequency times end time)"},
	    {event(5, 4, 0, 15, 100), "FrameAcquisition 1 gives no frames: its first event has 0 receiving elements and "
	                              "100 samples (receive sampling frequency times end time)"},
	};
	for (const Case& c : cases)
	{
		const AcquisitionSequence sequence({acquisitionOf({event(0, 15, 0, 15, 100)}), acquisitionOf({c.first})});
		EXPECT_EQ(streamingRefusal(sequence, 2, 1), std::optional<std::string>(c.message));
	}
	AcquisitionSequence withoutEvents({acquisitionOf({event(0, 15, 0, 15, 100)})});
	withoutEvents.frameAcquisitions().push_back(acquisitionOf({}));
	EXPECT_EQ(streamingRefusal(withoutEvents, 2, 1), std::optional<std::string>("FrameAcquisition 1 has no events"));
}

// The budget holds for the whole: the last event that fits is taken, one more is refused with the
// figures in MiB.
TEST(SequenceFootprint, SequencesPastTheBudgetAreRefusedWithTheFigure)
{
	// One trace of 32 channels x 2^16 samples of int16 in the acquisition the chain images: 2 x 2
	// bytes in the stream, 5 x 2 in the chain and 16 of its float conversions, 60 MiB; no
	// transmitters, so each trace adds one transmit location per channel (128 bytes).
	const PulseEchoEvent trace = event(0, 31, 5, 4, 65536);
	const std::uint64_t perEvent = 32ull * 65536 * 30;
	const int fitting = int(kSequenceMemoryBudget / perEvent);  // 17 events: 1020 MiB of channel data
	ASSERT_EQ(fitting, 17);

	const AcquisitionSequence fits({acquisitionOf(std::vector<PulseEchoEvent>(std::size_t(fitting), trace))});
	EXPECT_EQ(streamingRefusal(fits, 2, 1), std::nullopt);
	EXPECT_LE(sequenceFootprint(fits, 2, 1).total(), kSequenceMemoryBudget);

	const AcquisitionSequence past({acquisitionOf(std::vector<PulseEchoEvent>(std::size_t(fitting + 1), trace))});
	const std::optional<std::string> refusal = streamingRefusal(past, 2, 1);
	ASSERT_TRUE(refusal);
	EXPECT_EQ(refusal->rfind("The sequence needs 1080.", 0), 0u) << *refusal;
	EXPECT_NE(refusal->find("(1080 MiB of channel data, 0 MiB of pulse locations, 0 MiB of acquisitions and event "
	                        "order), more than the 1024 MiB budget"),
	          std::string::npos)
	    << *refusal;

	// Counts that would wrap 64 bits saturate instead of coming out small.
	const AcquisitionSequence enormous({acquisitionOf(std::vector<PulseEchoEvent>(4096, event(0, 31, 0, 31, 1e300)))});
	EXPECT_EQ(sequenceFootprint(enormous, 8, 66).channelData, std::numeric_limits<std::uint64_t>::max());
	EXPECT_TRUE(streamingRefusal(enormous, 8, 66));
}

namespace
{
	/// The tool's default frame acquisition: 11 plane waves over 0.3 rad on 128 elements 0.3 mm
	/// apart, 40 mm deep, sampled at 20 MHz.
	FrameAcquisition defaultPlaneWaves()
	{
		FrameParameters p = FrameAcquisitionReference::planeWaveParameters(40, 0.3, 1, 11, 128, 128);
		p.pulseFrequency = 5e6;
		p.receiveSamplingFrequency = 20e6;
		return FrameAcquisition(Transducer::createLinear(128, 0.3), p);
	}

	double mib(std::uint64_t bytes) { return double(bytes) / (1 << 20); }
}

// The peaks of `velquari stream` (maximum resident memory less that of a one-event sequence on 8
// elements) with 1, 7 and 21 of the default acquisitions: the estimate stays within a factor 1.5
// of them, and sequences that need less than the budget are taken.
TEST(SequenceFootprint, EstimateFollowsTheMeasuredPeaks)
{
	struct Case
	{
		int acquisitions;
		int pixelBytes;
		int scatterers;
		double measuredMiB;
	};
	const Case cases[] = {
	    {1, 2, 1, 55},   {7, 2, 1, 117},   {21, 2, 1, 200},   {60, 2, 1, 514},
	    {1, 4, 1, 72},   {7, 4, 1, 194},   {21, 4, 1, 349},
	    {1, 2, 66, 96},  {7, 2, 66, 406},  {21, 2, 66, 1139},
	    {1, 4, 66, 132}, {7, 4, 66, 465},  {21, 4, 66, 1304},
	};
	const FrameAcquisition acquisition = defaultPlaneWaves();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.acquisitions) + " acquisitions, " + std::to_string(c.pixelBytes) +
		             " bytes per sample, " + std::to_string(c.scatterers) + " scatterers");
		const AcquisitionSequence sequence(std::vector<FrameAcquisition>(std::size_t(c.acquisitions), acquisition));
		const double estimate = mib(sequenceFootprint(sequence, c.pixelBytes, c.scatterers).total());
		EXPECT_LE(estimate, c.measuredMiB * 1.5);
		EXPECT_GE(estimate, c.measuredMiB / 1.5);
		// What measurably fits is taken.
		if (c.measuredMiB < 1024 / 1.5)
		{
			EXPECT_EQ(streamingRefusal(sequence, c.pixelBytes, c.scatterers), std::nullopt);
		}
	}
}
