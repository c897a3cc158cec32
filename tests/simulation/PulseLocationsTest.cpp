/*
 * Tests how the simulator finds where pulses begin in a frame of channel data. frameShape takes
 * its channels, samples and events from the first event. pulseSampleCount gives the pulse length,
 * and startSample clips a start to the frame. The transmit and echo start tables are compared with
 * Testing's reference functions. Starts form a flat table of event, channel and pulse slot, and
 * kNoPulse (kNone in the reference) marks an entry without a pulse. Several tests build events by
 * hand to check receive apertures and channel mappings that differ from the first event.
 */
#include "SimulationTestSupport.h"

#include "simulation/Phantom.h"
#include "simulation/PulseLocations.h"

#include <gtest/gtest.h>

namespace Velquari::US
{
	using namespace Simulation;
	using Testing::kNone;

	namespace
	{
		/// Events fired by hand: element i of `receive` on channel i, all elements transmit a plane
		/// wave straight down.
		PulseEchoEvent handEvent(const Transducer& t, int receiveFirst, int receiveLast, int transmitFirst,
		                         int transmitLast)
		{
			// Fields set after creation override those of the plane wave.
			PulseEchoEvent e = PulseEchoEvent::createPlaneWave(t, Eigen::Vector3d::Zero(), 0.0, 4, 4);
			e.transmit.apertureFirst = transmitFirst;
			e.transmit.apertureLast = transmitLast;
			// Time zero lies at the first transmitting element.
			e.transmit.timeZeroPoint = t.elementPositions()[std::size_t(transmitFirst)];
			e.transmit.pulseFrequency = 5e6;
			e.transmit.pulseLength = 1.0;
			e.transmit.speedOfSound = 1.54e6;
			e.receive.apertureFirst = receiveFirst;
			e.receive.apertureLast = receiveLast;
			e.receive.samplingFrequency = 20e6;
			e.receive.endTime = 50e-6;
			// The mapping is cleared first, so only elements in the receive aperture map to
			// channels.
			e.receive.elementToChannelMapping.clear();
			for (int i = receiveFirst; i <= receiveLast; ++i)
				e.receive.elementToChannelMapping.push_back(i - receiveFirst);
			return e;
		}
	}

	TEST(SimulatedPulseLocations, FrameShapeFromTheFirstEvent)
	{
		FrameAcquisition acquisition = Testing::smallAcquisition(EventType::PlaneWave, false, 16, 12);
		auto& events = acquisition.events();
		// The end time holds 100.7 sample periods, which truncates to 100 samples.
		events[0].receive.endTime = 100.7 / events[0].receive.samplingFrequency;
		const auto shape = frameShape(acquisition);
		ASSERT_TRUE(shape);
		EXPECT_EQ(shape->channels, 12);
		EXPECT_EQ(shape->samples, 100) << "fs x endTime is truncated";
		EXPECT_EQ(shape->events, int(events.size()));

		// 0.9 samples is fewer than one sample, so there is no frame shape. A NaN end time and an
		// empty acquisition give no shape either.
		events[0].receive.endTime = 0.9 / events[0].receive.samplingFrequency;
		EXPECT_FALSE(frameShape(acquisition)) << "fewer than one sample";
		events[0].receive.endTime = std::nan("");
		EXPECT_FALSE(frameShape(acquisition));
		EXPECT_FALSE(frameShape(FrameAcquisition()));
	}

	TEST(SimulatedPulseLocations, PulseSamplesRoundHalvesAwayFromZero)
	{
		PulseEchoEvent event;
		event.receive.samplingFrequency = 20e6;
		event.transmit.pulseFrequency = 8e6;
		const struct
		{
			double cycles;
			int samples;
		} cases[] = {{1.0, 3}, {2.0, 5}, {0.4, 1}, {0.19, 0}, {0.0, 0}, {-2.0, 0}};
		for (const auto& c : cases)
		{
			event.transmit.pulseLength = c.cycles;
			EXPECT_EQ(pulseSampleCount(event), c.samples) << c.cycles << " cycles";
		}
	}

	TEST(SimulatedPulseLocations, StartsAreClippedToTheFrameAtBothEnds)
	{
		// 10 Hz sampling: time t s starts at sample trunc(10 t); pulses of 4 samples, frames of 100.
		const struct
		{
			double time;
			std::int32_t start;
		} cases[] = {{0.0, 0},     {0.39, 3},    {9.95, 99},       {10.0, kNone}, {-0.1, -1},
		             {-0.29, -2},  {-0.35, -3},  {-0.4, kNone},     {-0.05, 0},    {std::nan(""), kNone},
		             {1e300, kNone}, {-1e300, kNone}};
		for (const auto& c : cases)
			EXPECT_EQ(startSample(c.time, 10.0, 4, 100), c.start) << c.time << " s";
		// The no-pulse marker must differ from a real start of -1.
		EXPECT_NE(startSample(-0.1, 10.0, 4, 100), kNoPulse) << "a pulse starting at sample -1 still adds its tail";
	}

	TEST(SimulatedPulseLocations, TransmitStartsEqualTheGeometry)
	{
		for (EventType type : {EventType::Focused, EventType::PlaneWave, EventType::DivergingWave})
			for (bool convex : {false, true})
			{
				SCOPED_TRACE(Testing::caseName(type, convex));
				// Receive on all 16 elements, transmit on 8: half of the channels get no transmit pulse.
				const FrameAcquisition acquisition = Testing::smallAcquisition(type, convex, 8, 16);
				const auto shape = frameShape(acquisition);
				ASSERT_TRUE(shape);
				const int length = pulseSampleCount(acquisition.events()[0]);
				// A transmit table holds one pulse per trace.
				const PulseLocations locations = transmitPulseLocations(acquisition, *shape, length);
				EXPECT_EQ(locations.pulsesPerTrace, 1);
				const auto expected = Testing::referenceTransmitStarts(acquisition, shape->channels, shape->samples, length);
				EXPECT_EQ(locations.starts, expected);
				int none = 0;
				for (std::int32_t s : expected)
					none += s == kNone;
				// Some channels receive without transmitting, so they must be empty, but not all
				// of them.
				EXPECT_GT(none, 0) << "receiving elements outside the transmit aperture";
				EXPECT_LT(none, int(expected.size()));
			}
	}

	TEST(SimulatedPulseLocations, EchoStartsEqualTheGeometryWithMotionBetweenEvents)
	{
		const std::vector<Eigen::Vector3d> scatterers = {{1.0, 12.0, 0.0}, {-3.0, 20.0, 0.0}};
		const Eigen::Vector3d motion(100.0, -50.0, 0.0);  // mm/s
		for (EventType type : {EventType::Focused, EventType::PlaneWave, EventType::DivergingWave})
			for (bool convex : {false, true})
			{
				SCOPED_TRACE(Testing::caseName(type, convex));
				const FrameAcquisition acquisition = Testing::smallAcquisition(type, convex, 6, 16);
				const int events = int(acquisition.events().size());
				// Events 10 ms apart, except 25 ms before the last one.
				std::vector<std::optional<double>> delays(std::size_t(events), 0.01);
				delays[std::size_t(events) - 2] = 0.025;
				std::vector<AcquisitionSequence::EventIndex> order;
				for (int e = 0; e < events; ++e)
					order.push_back({0, e});
				const AcquisitionSequence timed({acquisition}, order, delays);
				const auto displacements = eventDisplacements(eventStartTimes(timed, 0), motion);
				ASSERT_EQ(int(displacements.size()), events);
				EXPECT_NEAR(displacements.back().x(), (0.01 * (events - 2) + 0.025) * 100.0, 1e-9);

				const auto shape = frameShape(acquisition);
				ASSERT_TRUE(shape);
				const int length = pulseSampleCount(acquisition.events()[0]);
				const PulseLocations locations =
				    echoPulseLocations(acquisition, *shape, length, scatterers, displacements);
				// One slot per scatterer and transmitting element: 2 scatterers × 6 elements = 12.
				ASSERT_EQ(locations.pulsesPerTrace, 12);
				EXPECT_EQ(locations.starts, Testing::referenceEchoStarts(acquisition, shape->channels, shape->samples,
				                                                          length, scatterers, displacements, 6));
			}
	}

	TEST(SimulatedPulseLocations, NoScatterersGiveNoEchoPulses)
	{
		const FrameAcquisition acquisition = Testing::smallAcquisition(EventType::PlaneWave, false);
		// Zero scatterers give zero slots per trace and an empty table.
		EXPECT_EQ(echoPulsesPerTrace(acquisition, 0), 0);
		const auto shape = frameShape(acquisition);
		const PulseLocations locations = echoPulseLocations(acquisition, *shape, 8, {}, {});
		EXPECT_EQ(locations.pulsesPerTrace, 0);
		EXPECT_TRUE(locations.starts.empty());
	}

	TEST(SimulatedPulseLocations, LocationCountsDoNotOverflow)
	{
		// 4096 × 4096 × 8448 is about 1.4e11 locations, far beyond 32-bit range, so the count must
		// be computed in 64 bits. The limit check must also reject it.
		const FrameShape shape{4096, 65536, 4096};
		EXPECT_EQ(locationCount(shape, 128 * 66), std::int64_t(4096) * 4096 * 128 * 66);
		EXPECT_GT(locationCount(shape, 128 * 66), kMaximumPulseLocations);
	}

	// Events of one frame with other receive apertures than the first: every entry belongs to the
	// frame's own channels, channels an event does not receive on get no pulse, and channels beyond
	// the frame are skipped.
	TEST(SimulatedPulseLocations, EventsWithOtherAperturesStayInTheirChannels)
	{
		const Transducer t = Transducer::createLinear(16, 0.3);
		// The three events receive and transmit on 8, 4 and 12 elements. The first event fixes the
		// frame at 8 channels.
		const FrameAcquisition acquisition(t, {handEvent(t, 0, 7, 0, 7), handEvent(t, 0, 3, 0, 3),
		                                       handEvent(t, 0, 11, 0, 11)});
		const auto shape = frameShape(acquisition);
		ASSERT_TRUE(shape);
		ASSERT_EQ(shape->channels, 8);
		const std::vector<Eigen::Vector3d> scatterers = {{0.0, 10.0, 0.0}};
		const std::vector<Eigen::Vector3d> still(3, Eigen::Vector3d::Zero());

		const PulseLocations transmit = transmitPulseLocations(acquisition, *shape, 4);
		// 8 channels × 3 events = 24 entries, with channel c of event e at c + 8e.
		ASSERT_EQ(transmit.starts.size(), 24u);
		for (int c = 0; c < 8; ++c)
		{
			EXPECT_NE(transmit.starts[std::size_t(c)], kNoPulse) << "event 0, channel " << c;
			// Event 1 receives only on elements 0 to 3, so only channels 0 to 3 have a pulse.
			EXPECT_EQ(transmit.starts[std::size_t(c + 8)] != kNoPulse, c < 4) << "event 1, channel " << c;
			// Event 2 maps 12 elements. Channels 8 to 11 lie beyond the frame and are skipped,
			// which leaves all 8 channels filled.
			EXPECT_NE(transmit.starts[std::size_t(c + 16)], kNoPulse) << "event 2, channel " << c;
		}

		const PulseLocations echoes = echoPulseLocations(acquisition, *shape, 4, scatterers, still);
		// The slot count per trace follows the widest transmit aperture, 12, times the one
		// scatterer.
		ASSERT_EQ(echoes.pulsesPerTrace, 12) << "the widest transmit aperture";
		ASSERT_EQ(echoes.starts.size(), std::size_t(8 * 3 * 12));
		// Entry (c, e, k) sits at (c + 8e) × 12 + k: the trace index runs over channels first,
		// then events, and each trace holds 12 slots.
		const auto entry = [&](int c, int e, int k) { return echoes.starts[std::size_t((c + e * 8) * 12 + k)]; };
		for (int c = 0; c < 8; ++c)
			for (int k = 0; k < 12; ++k)
			{
				// Event 0 transmits on 8 elements, so slots 8 to 11 stay empty. Event 1 limits
				// both channels and slots to 4.
				EXPECT_EQ(entry(c, 0, k) != kNoPulse, k < 8) << "channel " << c << ", element " << k;
				EXPECT_EQ(entry(c, 1, k) != kNoPulse, c < 4 && k < 4) << "channel " << c << ", element " << k;
				EXPECT_NE(entry(c, 2, k), kNoPulse) << "channel " << c << ", element " << k;
			}
	}

	TEST(SimulatedPulseLocations, MappingsBeyondTheFrameAreSkipped)
	{
		const Transducer t = Transducer::createLinear(8, 0.3);
		PulseEchoEvent event = handEvent(t, 0, 3, 0, 3);
		// Elements 0 to 3 map to channels 0, 7, -1 and 2. Channel 7 lies beyond the frame and -1
		// is negative, so both are skipped, and channels 1 and 3 receive nothing.
		event.receive.elementToChannelMapping = {0, 7, -1, 2};
		const FrameAcquisition acquisition(t, {event});
		const auto shape = frameShape(acquisition);
		ASSERT_TRUE(shape);
		const PulseLocations transmit = transmitPulseLocations(acquisition, *shape, 4);
		EXPECT_NE(transmit.starts[0], kNoPulse);
		EXPECT_EQ(transmit.starts[1], kNoPulse);
		EXPECT_NE(transmit.starts[2], kNoPulse) << "element 3 on channel 2";
		EXPECT_EQ(transmit.starts[3], kNoPulse);
	}

	TEST(SimulatedPulseLocations, NegativeTransmitDelaysStartBeforeTheFrame)
	{
		// A plane wave whose time-zero element is the last one: the others fire before time zero.
		const Transducer t = Transducer::createLinear(8, 0.3);
		PulseEchoEvent event = handEvent(t, 0, 7, 0, 7);
		// The wave is tilted by 0.3 rad. With time zero at the last element, elements on the other
		// side must fire at negative times.
		event.transmit.waveFiducial = Eigen::Vector3d(std::sin(0.3), std::cos(0.3), 0.0);
		event.transmit.timeZeroPoint = t.elementPositions()[7];
		const FrameAcquisition acquisition(t, {event});
		const auto shape = frameShape(acquisition);
		const int length = 4;
		const PulseLocations transmit = transmitPulseLocations(acquisition, *shape, length);
		const auto expected = Testing::referenceTransmitStarts(acquisition, shape->channels, shape->samples, length);
		EXPECT_EQ(transmit.starts, expected);
		// Channel 4's pulse starts before sample 0 but its tail still reaches the frame, so the
		// start is kept.
		EXPECT_LT(transmit.starts[4], 0) << "starts before sample 0 are kept";
		// Channel 0 fires so early that its whole pulse ends before sample 0.
		EXPECT_EQ(transmit.starts[0], kNoPulse) << "a pulse wholly before the frame is dropped";
	}
}
