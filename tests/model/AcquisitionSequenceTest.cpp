/*
 * Tests AcquisitionSequence, which holds frame acquisitions, an event order of (acquisition,
 * event) entries and one optional delay per entry. Sequences come from acquisitions alone, from
 * ensemble sizes and modes, from an explicit order, or from a flat event list with a frame
 * mapping; each path validates and throws std::invalid_argument, whose text invalidArgumentText
 * captures. Further tests cover copies and moves that re-validate, effective acquisitions that
 * repeat events and regions, equality, and round trips through Properties. Events differ only in
 * receive start time, so comparing event vectors shows which event went where.
 */
#include "model/AcquisitionSequence.h"

#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;

namespace
{
	using Entry = AcquisitionSequence::EventIndex;
	using Delays = std::vector<std::optional<double>>;
	using Mode = AcquisitionSequence::EnsembleMode;

	// NaN stands for a delay that is not given when delays pass through Properties.
	constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
	// Messages shared by several tests, compared character for character.
	const std::string kEmptyAcquisitions = "AcquisitionSequence: The list of FrameAcquisitions must not be empty.";
	const std::string kCoverage =
	    "AcquisitionSequence: Event order does not cover all events in the FrameAcquisitions the same number of times.";
	const std::string kInvalidIndex = "AcquisitionSequence: Invalid event index in event order.";

	// Helper acquisitions use this 8-element linear probe unless given another, so their
	// transducers are equal as a sequence requires.
	Transducer probe() { return Transducer::createLinear(8, 0.3); }

	/// An event told apart from others by its receive start time (s).
	PulseEchoEvent taggedEvent(double startTime)
	{
		// Apertures 0 to 3 with an identity channel mapping fit the 8-element probe; only
		// startTime tells events apart.
		PulseEchoEvent event;
		event.transmit.apertureFirst = 0;
		event.transmit.apertureLast = 3;
		event.receive.apertureFirst = 0;
		event.receive.apertureLast = 3;
		event.receive.elementToChannelMapping = {0, 1, 2, 3};
		event.receive.startTime = startTime;
		return event;
	}

	/// `numEvents` events tagged acquisition * 1e-3 + event * 1e-6.
	FrameAcquisition acquisition(int numEvents, int tag = 0, const Transducer& transducer = probe())
	{
		// Acquisition 1, event 2 gets 1e-3 + 2e-6 = 0.001002 s.
		std::vector<PulseEchoEvent> events;
		for (int e = 0; e < numEvents; ++e)
			events.push_back(taggedEvent(tag * 1e-3 + e * 1e-6));
		return FrameAcquisition(transducer, events);
	}

	// Tags run 0, 1, 2, ..., so acquisitions({2, 3}) yields events at 0 and 1e-6, then at 1e-3,
	// 1.001e-3 and 1.002e-3.
	std::vector<FrameAcquisition> acquisitions(std::initializer_list<int> eventCounts)
	{
		std::vector<FrameAcquisition> result;
		int tag = 0;
		for (int n : eventCounts)
			result.push_back(acquisition(n, tag++));
		return result;
	}

	/// A focused frame of two beams: two events, two line regions.
	FrameAcquisition computedAcquisition()
	{
		// Computed from parameters on a 16-element probe, so unlike the event-built helpers this
		// acquisition carries frame parameters and regions.
		FrameParameters parameters;
		parameters.eventType = EventType::Focused;
		parameters.endDepth = 20;
		parameters.pulseFrequency = 5e6;
		parameters.pulseLength = 2;
		parameters.speedOfSound = 1540e3;
		parameters.maxTransmitAperture = 4;
		parameters.maxReceiveAperture = 4;
		parameters.receiveSamplingFrequency = 20e6;
		parameters.focused = {10, 0, 2};
		return FrameAcquisition(Transducer::createLinear(16, 0.3), parameters);
	}

	// Returns the what() text of a std::invalid_argument; any other exception propagates and fails
	// the test, and a call that throws nothing yields a sentinel text that no expected message
	// matches.
	template <class F>
	std::string invalidArgumentText(F&& f)
	{
		try
		{
			f();
		}
		catch (const std::invalid_argument& e)
		{
			return e.what();
		}
		return "(no std::invalid_argument)";
	}

	// Copies the events at the given indices, repeats included, to build expected firing lists.
	std::vector<PulseEchoEvent> eventsOf(const FrameAcquisition& a, std::initializer_list<int> indices)
	{
		std::vector<PulseEchoEvent> result;
		for (int i : indices)
			result.push_back(a.events()[std::size_t(i)]);
		return result;
	}
}

TEST(AcquisitionSequence, FiresEveryEventOnceInOrderWithoutDelays)
{
	// Without ensembles each event fires once, acquisition by acquisition, and all five delays are
	// unset.
	const AcquisitionSequence sequence(acquisitions({2, 3}));
	const std::vector<Entry> expected{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}};
	EXPECT_EQ(sequence.eventOrder(), expected);
	EXPECT_EQ(sequence.interEventDelays(), Delays(5));
	EXPECT_EQ(sequence.numFrameAcquisitions(), 2);
	EXPECT_EQ(sequence.numEvents(), 5);
	EXPECT_EQ(sequence.transducer(), probe());
}

struct EnsembleCase
{
	std::vector<Mode> modes;
	std::vector<Entry> expected;
};

class AcquisitionSequenceEnsemble : public testing::TestWithParam<EnsembleCase>
{
};

// Ensemble sizes {2, 1}: acquisition 0 repeats twice, acquisition 1 once. PerEvent fires each
// event twice in a row, PerFrame repeats the whole frame; either way each entry takes the delay of
// its acquisition, 0.5 for acquisition 0 and none for 1.
TEST_P(AcquisitionSequenceEnsemble, BuildsTheOrderByEnsembles)
{
	const Delays delays{0.5, std::nullopt};
	const AcquisitionSequence sequence(acquisitions({2, 3}), {2, 1}, GetParam().modes, delays);
	EXPECT_EQ(sequence.eventOrder(), GetParam().expected);
	ASSERT_EQ(sequence.interEventDelays().size(), GetParam().expected.size());
	for (std::size_t i = 0; i < GetParam().expected.size(); ++i)
		EXPECT_EQ(sequence.interEventDelays()[i], delays[std::size_t(GetParam().expected[i].acquisitionIndex)]) << i;
}

// With size 1 the mode of acquisition 1 makes no difference, so both cases end in (1, 0), (1, 1),
// (1, 2).
INSTANTIATE_TEST_SUITE_P(
    Modes, AcquisitionSequenceEnsemble,
    testing::Values(EnsembleCase{{Mode::PerEvent, Mode::PerFrame}, {{0, 0}, {0, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}},
                    EnsembleCase{{Mode::PerFrame, Mode::PerEvent}, {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}}));

TEST(AcquisitionSequence, EnsembleConstructorRejectsBadArguments)
{
	// Two unset delays, the right count for two acquisitions.
	const Delays two(2);
	struct Case
	{
		std::vector<FrameAcquisition> acquisitions;
		std::vector<std::int32_t> sizes;
		std::vector<Mode> modes;
		Delays delays;
		std::string message;
	};
	const std::string sizes = "AcquisitionSequence: The sizes of ensembleSizes, ensembleModes and interEventDelays "
	                          "must match the number of FrameAcquisitions.";
	// The empty case has all four vectors empty and must report the empty-acquisitions text; the
	// size cases each leave one of sizes, modes or delays at the wrong length; the rest give a
	// size of 0 or -4, the mode value 7, or a delay of -0.1.
	const std::vector<Case> cases{
	    {{}, {}, {}, {}, kEmptyAcquisitions},
	    {acquisitions({2, 3}), {1}, {Mode::PerEvent, Mode::PerEvent}, two, sizes},
	    {acquisitions({2, 3}), {1, 1}, {Mode::PerEvent}, two, sizes},
	    {acquisitions({2, 3}), {1, 1}, {Mode::PerEvent, Mode::PerEvent}, Delays(3), sizes},
	    {acquisitions({2, 3}), {1, 0}, {Mode::PerEvent, Mode::PerEvent}, two, "AcquisitionSequence: Ensemble sizes must be at least 1."},
	    {acquisitions({2, 3}), {-4, 1}, {Mode::PerEvent, Mode::PerEvent}, two, "AcquisitionSequence: Ensemble sizes must be at least 1."},
	    {acquisitions({2, 3}), {1, 1}, {Mode::PerEvent, Mode(7)}, two, "AcquisitionSequence: Unknown EnsembleMode."},
	    {acquisitions({2, 3}), {1, 1}, {Mode::PerEvent, Mode::PerFrame}, {0.1, -0.1},
	     "AcquisitionSequence: Inter event delays must be non-negative if specified."},
	};
	for (std::size_t i = 0; i < cases.size(); ++i)
		EXPECT_EQ(invalidArgumentText([&] {
			          // A temporary is constructed only for its validation.
			          AcquisitionSequence(cases[i].acquisitions, cases[i].sizes, cases[i].modes, cases[i].delays);
		          }),
		          cases[i].message)
		    << "case " << i;
}

struct ConsistencyCase
{
	const char* name;
	std::vector<FrameAcquisition> acquisitions;
	std::vector<Entry> order;
	Delays delays;
	std::string message;  // empty: consistent
};

class AcquisitionSequenceConsistency : public testing::TestWithParam<ConsistencyCase>
{
};

TEST_P(AcquisitionSequenceConsistency, ChecksEveryInvariant)
{
	const auto& c = GetParam();
	// An empty message means the arguments must construct without throwing.
	if (c.message.empty())
		EXPECT_NO_THROW(AcquisitionSequence(c.acquisitions, c.order, c.delays));
	else
		EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence(c.acquisitions, c.order, c.delays); }), c.message);
}

std::vector<ConsistencyCase> consistencyCases()
{
	// Two-acquisition setups whose second probe differs only in pitch, or is convex instead of
	// linear.
	std::vector<FrameAcquisition> otherProbe{acquisition(2), acquisition(1, 1, Transducer::createLinear(8, 0.31))};
	std::vector<FrameAcquisition> convexProbe{acquisition(2), acquisition(1, 1, Transducer::createConvex(8, 0.3, 40))};
	const std::string delaysMessage = "AcquisitionSequence: Inter event delays must be non-negative if specified.";
	// Coverage is counted per acquisition: EvenRepeats fires each event twice,
	// AcquisitionsFiredDifferently fires acquisition 0's events twice and acquisition 1's once in
	// reverse order, and both pass, while UnevenRepeats fires event 0 twice and event 1 once. An
	// acquisition without events fails coverage when never referenced but gives the invalid-index
	// text when an entry points into it. NaN and minus infinity get the negative-delay text, -0.0
	// passes, and plus infinity has its own text.
	return {
	    {"NoAcquisition", {}, {{0, 0}}, Delays(1), kEmptyAcquisitions},
	    {"NoEntry", acquisitions({2}), {}, {}, "AcquisitionSequence: The event order must not be empty."},
	    {"DelayCount", acquisitions({2}), {{0, 0}, {0, 1}}, Delays(1),
	     "AcquisitionSequence: The size of interEventDelays must match the size of eventOrder."},
	    {"NegativeAcquisition", acquisitions({2}), {{0, 0}, {0, 1}, {-1, 0}}, Delays(3), kInvalidIndex},
	    {"AcquisitionPastEnd", acquisitions({2}), {{0, 0}, {0, 1}, {1, 0}}, Delays(3), kInvalidIndex},
	    {"NegativeEvent", acquisitions({2}), {{0, 0}, {0, 1}, {0, -1}}, Delays(3), kInvalidIndex},
	    {"EventPastEnd", acquisitions({2}), {{0, 0}, {0, 1}, {0, 2}}, Delays(3), kInvalidIndex},
	    {"OtherPitch", otherProbe, {{0, 0}, {0, 1}, {1, 0}}, Delays(3),
	     "AcquisitionSequence: All FrameAcquisitions must use the same Transducer."},
	    {"ConvexAndLinear", convexProbe, {{0, 0}, {0, 1}, {1, 0}}, Delays(3),
	     "AcquisitionSequence: All FrameAcquisitions must use the same Transducer."},
	    {"UnevenRepeats", acquisitions({2}), {{0, 0}, {0, 0}, {0, 1}}, Delays(3), kCoverage},
	    {"UnfiredEvent", acquisitions({3}), {{0, 0}, {0, 2}}, Delays(2), kCoverage},
	    {"EvenRepeats", acquisitions({2}), {{0, 0}, {0, 1}, {0, 0}, {0, 1}}, Delays(4), ""},
	    {"AcquisitionsFiredDifferently", acquisitions({2, 2}), {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {1, 1}, {1, 0}},
	     Delays(6), ""},
	    {"AcquisitionWithoutEvents", acquisitions({2, 0}), {{0, 0}, {0, 1}}, Delays(2), kCoverage},
	    {"OnlyAcquisitionWithoutEvents", acquisitions({0}), {{0, 0}}, Delays(1), kInvalidIndex},
	    {"NegativeDelayLast", acquisitions({3}), {{0, 0}, {0, 1}, {0, 2}}, {0.001, std::nullopt, -0.5}, delaysMessage},
	    {"NaNDelay", acquisitions({1}), {{0, 0}}, {kNaN}, delaysMessage},
	    {"MinusInfinityDelay", acquisitions({1}), {{0, 0}}, {-std::numeric_limits<double>::infinity()}, delaysMessage},
	    {"NegativeZeroDelay", acquisitions({2}), {{0, 0}, {0, 1}}, {-0.0, 0.0}, ""},
	    // An infinite delay holds back every event after it for good.
	    {"InfiniteDelay", acquisitions({2}), {{0, 0}, {0, 1}}, {0.001, std::numeric_limits<double>::infinity()},
	     "AcquisitionSequence: Inter event delays must be finite if specified."},
	};
}

// The name lambda makes each case's name the test's suffix, so the names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, AcquisitionSequenceConsistency, testing::ValuesIn(consistencyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AcquisitionSequence, GroupsEventsIntoFramesByMapping)
{
	const std::vector<PulseEchoEvent> events{taggedEvent(0), taggedEvent(1e-6), taggedEvent(2e-6)};
	// Mapping {1, 0, 1} sends event 1 to frame 0 and events 0 and 2 to frame 1 in input order; the
	// order (1, 0), (0, 0), (1, 1) then replays the input, and the delays stay with their events.
	const AcquisitionSequence sequence(probe(), events, {1, 0, 1}, {0.1, std::nullopt, 0.3});

	ASSERT_EQ(sequence.numFrameAcquisitions(), 2);
	EXPECT_EQ(sequence.frameAcquisitions()[0].events(), std::vector<PulseEchoEvent>({events[1]}));
	EXPECT_EQ(sequence.frameAcquisitions()[1].events(), std::vector<PulseEchoEvent>({events[0], events[2]}));
	// A frame built from events has no frame parameters.
	EXPECT_FALSE(sequence.frameAcquisitions()[0].frameParameters());
	EXPECT_EQ(sequence.frameAcquisitions()[1].transducer(), probe());
	EXPECT_EQ(sequence.eventOrder(), std::vector<Entry>({{1, 0}, {0, 0}, {1, 1}}));
	EXPECT_EQ(sequence.interEventDelays(), Delays({0.1, std::nullopt, 0.3}));
	EXPECT_EQ(sequence.eventsInExecutionOrder(), events);
}

TEST(AcquisitionSequence, EventListConstructorRejectsBadArguments)
{
	const std::vector<PulseEchoEvent> two{taggedEvent(0), taggedEvent(1e-6)};
	const std::string sizes =
	    "AcquisitionSequence: The sizes of eventToFrameMapping and interEventDelays must match the number of events.";
	// Mapping {0, 2} leaves frame 1 without events and is refused with the invalid-index text.
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence(probe(), two, {0, 2}, Delays(2)); }), kInvalidIndex);
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence(probe(), {}, {}, {}); }),
	          "AcquisitionSequence: The list of events must not be empty.");
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence(probe(), two, {0}, Delays(2)); }), sizes);
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence(probe(), two, {0, 0}, Delays(3)); }), sizes);
	// A negative frame index has its own text, apart from the index range check.
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence(probe(), two, {0, -1}, Delays(2)); }),
	          "AcquisitionSequence: Frame indices in eventToFrameMapping must be non-negative.");
	// A huge frame index is no allocation: frames are kept by index, not by position.
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence(probe(), two, {0, 2147483647}, Delays(2)); }),
	          kInvalidIndex);
}

// A default sequence has no acquisitions, so each copy, move and assignment from it,
// self-assignment included, re-validates and throws the empty-acquisitions text.
TEST(AcquisitionSequence, CopiesAndMovesOfADefaultSequenceThrow)
{
	AcquisitionSequence empty;
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence copy(empty); }), kEmptyAcquisitions);
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence moved(std::move(empty)); }), kEmptyAcquisitions);
	AcquisitionSequence target(acquisitions({2}));
	EXPECT_EQ(invalidArgumentText([&] { target = empty; }), kEmptyAcquisitions);
	EXPECT_EQ(invalidArgumentText([&] { target = std::move(empty); }), kEmptyAcquisitions);
	EXPECT_EQ(invalidArgumentText([&] { empty = empty; }), kEmptyAcquisitions);
}

TEST(AcquisitionSequence, FailedAssignmentKeepsTheTargetAndTheSource)
{
	const AcquisitionSequence original(acquisitions({2, 1}), {2, 3}, {Mode::PerEvent, Mode::PerFrame}, {0.25, 0.5});
	AcquisitionSequence target = original;

	// Made inconsistent through the unchecked accessor.
	AcquisitionSequence broken(acquisitions({2}));
	// The non-const accessor adds a third delay to two entries without validation.
	broken.interEventDelays().push_back(1.0);
	const std::string message = "AcquisitionSequence: The size of interEventDelays must match the size of eventOrder.";

	EXPECT_EQ(invalidArgumentText([&] { target = broken; }), message);
	// A failed copy or move assignment leaves the target at its earlier value.
	EXPECT_EQ(target, original);
	EXPECT_EQ(invalidArgumentText([&] { target = std::move(broken); }), message);
	EXPECT_EQ(target, original);
	// The failed move leaves the source as it was, still two events and three delays, and so does
	// the failed move construction below.
	EXPECT_EQ(broken.numEvents(), 2);
	EXPECT_EQ(broken.interEventDelays().size(), 3u);
	EXPECT_EQ(invalidArgumentText([&] { AcquisitionSequence moved(std::move(broken)); }), message);
	EXPECT_EQ(broken.interEventDelays().size(), 3u);
}

TEST(AcquisitionSequence, CopiesMovesAndAssignments)
{
	const AcquisitionSequence original(acquisitions({2, 3}), {1, 2}, {Mode::PerFrame, Mode::PerEvent}, {0.1, std::nullopt});

	AcquisitionSequence copy(original);
	EXPECT_EQ(copy, original);
	// Self-assignment keeps the value.
	copy = copy;
	EXPECT_EQ(copy, original);

	AcquisitionSequence moved(std::move(copy));
	EXPECT_EQ(moved, original);
	// A moved-from sequence is empty: no acquisitions, no events, no delays.
	EXPECT_EQ(copy.numFrameAcquisitions(), 0);
	EXPECT_EQ(copy.numEvents(), 0);
	EXPECT_TRUE(copy.interEventDelays().empty());

	AcquisitionSequence assigned(acquisitions({1}));
	// Move assignment replaces the target's single acquisition and empties the source.
	assigned = std::move(moved);
	EXPECT_EQ(assigned, original);
	EXPECT_EQ(moved.numFrameAcquisitions(), 0);
	EXPECT_EQ(moved.numEvents(), 0);

	AcquisitionSequence copyAssigned(acquisitions({4}));
	copyAssigned = original;
	EXPECT_EQ(copyAssigned, original);
}

TEST(AcquisitionSequence, TransducerOfAnEmptySequenceThrows)
{
	try
	{
		// An empty sequence has no transducer and throws std::logic_error instead of returning
		// one.
		AcquisitionSequence().transducer();
		FAIL();
	}
	catch (const std::logic_error& e)
	{
		EXPECT_STREQ(e.what(), "AcquisitionSequence: The sequence has no FrameAcquisition and therefore no transducer.");
	}
}

TEST(AcquisitionSequence, EventsInExecutionOrder)
{
	const auto frames = acquisitions({2, 3});
	// Sizes {2, 1} with PerEvent for acquisition 0: events 0, 0, 1, 1, then acquisition 1's three
	// events once each.
	const AcquisitionSequence sequence(frames, {2, 1}, {Mode::PerEvent, Mode::PerFrame}, Delays(2));
	const auto& a = frames[0];
	const auto& b = frames[1];

	auto expected = eventsOf(a, {0, 0, 1, 1});
	for (const auto& e : b.events())
		expected.push_back(e);
	EXPECT_EQ(sequence.eventsInExecutionOrder(), expected);
	EXPECT_EQ(sequence.frameAcquisitionEventsInExecutionOrder(0), eventsOf(a, {0, 0, 1, 1}));
	EXPECT_EQ(sequence.frameAcquisitionEventsInExecutionOrder(1), b.events());
	EXPECT_TRUE(AcquisitionSequence().eventsInExecutionOrder().empty());

	// With two acquisitions both -1 and 2 are out of range; the two accessors report it with
	// different texts.
	for (int bad : {-1, 2})
	{
		try
		{
			sequence.frameAcquisitionEventsInExecutionOrder(bad);
			ADD_FAILURE() << bad;
		}
		catch (const std::out_of_range& e)
		{
			EXPECT_STREQ(e.what(), "AcquisitionSequence: Frame index out of range.");
		}
		try
		{
			sequence.effectiveFrameAcquisition(bad);
			ADD_FAILURE() << bad;
		}
		catch (const std::out_of_range& e)
		{
			EXPECT_STREQ(e.what(), "AcquisitionSequence: Acquisition index out of range.");
		}
	}
}

TEST(AcquisitionSequence, EffectiveAcquisitionRepeatsEventsAndRegions)
{
	const FrameAcquisition frame = computedAcquisition();
	ASSERT_EQ(frame.events().size(), 2u);
	ASSERT_NE(frame.rois(), nullptr);
	ASSERT_EQ(frame.rois()->size(), 2);

	// Ensemble 2, PerEvent: the effective acquisition lists events 0, 0, 1, 1, and its regions
	// follow the same pattern, region i being the region of the event it repeats.
	const AcquisitionSequence sequence({frame}, {2}, {Mode::PerEvent}, {std::nullopt});
	const FrameAcquisition effective = sequence.effectiveFrameAcquisition(0);

	EXPECT_EQ(effective.events(), eventsOf(frame, {0, 0, 1, 1}));
	ASSERT_NE(effective.rois(), nullptr);
	ASSERT_EQ(effective.rois()->size(), 4);
	const int expectedRoi[] = {0, 0, 1, 1};
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(effective.rois()->roi(i).points, frame.rois()->roi(expectedRoi[i]).points) << i;
	// Nothing is recomputed.
	EXPECT_TRUE(effective.frameParameters().has_value());
	EXPECT_EQ(effective.ultrasoundMetadata(), frame.ultrasoundMetadata());
	EXPECT_EQ(effective.frameGeometry(), frame.frameGeometry());
	EXPECT_EQ(effective.transducer(), frame.transducer());
	// The sequence's own acquisition is untouched.
	EXPECT_EQ(sequence.frameAcquisitions()[0], frame);
}

TEST(AcquisitionSequence, EffectiveAcquisitionWithoutRegionsHasNone)
{
	const AcquisitionSequence sequence(acquisitions({2}), {3}, {Mode::PerFrame}, {0.0});
	const FrameAcquisition effective = sequence.effectiveFrameAcquisition(0);
	// PerFrame size 3 repeats the two events as 0, 1, 0, 1, 0, 1; an acquisition without regions
	// gets none.
	EXPECT_EQ(effective.events(), eventsOf(sequence.frameAcquisitions()[0], {0, 1, 0, 1, 0, 1}));
	EXPECT_EQ(effective.rois(), nullptr);
}

TEST(AcquisitionSequence, Equality)
{
	// Each unequal case differs from base in one point: entry order, an unset versus 0.0 delay,
	// the delay value, the acquisition count, repeated entries, or events tagged 7. Two default
	// sequences are equal.
	const AcquisitionSequence base(acquisitions({2}), {{0, 0}, {0, 1}}, {0.5, std::nullopt});
	EXPECT_EQ(base, AcquisitionSequence(acquisitions({2}), {{0, 0}, {0, 1}}, {0.5, std::nullopt}));
	EXPECT_NE(base, AcquisitionSequence(acquisitions({2}), {{0, 1}, {0, 0}}, {0.5, std::nullopt}));
	EXPECT_NE(base, AcquisitionSequence(acquisitions({2}), {{0, 0}, {0, 1}}, {0.5, 0.0}));
	EXPECT_NE(base, AcquisitionSequence(acquisitions({2}), {{0, 0}, {0, 1}}, {0.25, std::nullopt}));
	EXPECT_NE(base, AcquisitionSequence(acquisitions({2, 1})));
	EXPECT_NE(base, AcquisitionSequence(acquisitions({2}), {{0, 0}, {0, 1}, {0, 0}, {0, 1}}, Delays(4)));
	std::vector<FrameAcquisition> otherEvents{acquisition(2, 7)};
	EXPECT_NE(base, AcquisitionSequence(otherEvents, {{0, 0}, {0, 1}}, {0.5, std::nullopt}));
	EXPECT_FALSE(base != AcquisitionSequence(base));
	EXPECT_EQ(AcquisitionSequence(), AcquisitionSequence());
}

TEST(AcquisitionSequence, ConfigurationRoundTripsThroughXml)
{
	// Sizes {2, 1} give 2 x 2 + 3 = 7 entries, entry 3 being the second firing of (0, 1) under
	// PerEvent; the four entries of acquisition 0 have unset delays, stored as NaN, and the three
	// of acquisition 1 have 0.002.
	const AcquisitionSequence original(acquisitions({2, 3}), {2, 1}, {Mode::PerEvent, Mode::PerFrame},
	                                   {std::nullopt, 0.002});
	Properties p;
	original.configuration(&p);
	EXPECT_EQ(p.subPropertiesAll("frameAcquisitions").size(), 2u);
	const auto order = p.subPropertiesAll("eventOrder");
	ASSERT_EQ(order.size(), 7u);
	int acquisitionIndex = -1, eventIndex = -1;
	EXPECT_TRUE(order[3]->param("acquisitionIndex", acquisitionIndex));
	EXPECT_TRUE(order[3]->param("eventIndex", eventIndex));
	EXPECT_EQ(acquisitionIndex, 0);
	EXPECT_EQ(eventIndex, 1);
	std::vector<double> delays;
	ASSERT_TRUE(p.param("interEventDelays", delays));
	ASSERT_EQ(delays.size(), 7u);
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(std::isnan(delays[std::size_t(i)])) << i;
	for (int i = 4; i < 7; ++i)
		EXPECT_EQ(delays[std::size_t(i)], 0.002) << i;

	// Through XML and back the sequence equals the original and the unset delay returns as
	// nullopt, not NaN.
	const auto parsed = Properties::fromXml(p.toXml());
	ASSERT_TRUE(parsed);
	AcquisitionSequence restored;
	restored.configure(parsed.get());
	EXPECT_EQ(restored, original);
	EXPECT_EQ(restored.interEventDelays()[0], std::nullopt);
}

TEST(AcquisitionSequence, ConfigurationReplacesExistingBlocks)
{
	const AcquisitionSequence first(acquisitions({3}));
	const AcquisitionSequence second(acquisitions({1}));
	Properties p;
	first.configuration(&p);
	// Writing a second sequence replaces the blocks instead of appending, leaving one acquisition
	// and one entry.
	second.configuration(&p);
	EXPECT_EQ(p.subPropertiesAll("frameAcquisitions").size(), 1u);
	EXPECT_EQ(p.subPropertiesAll("eventOrder").size(), 1u);
	AcquisitionSequence restored;
	restored.configure(&p);
	EXPECT_EQ(restored, second);
}

TEST(AcquisitionSequence, ConfigureWithoutEitherKindOfBlockChangesNothing)
{
	const AcquisitionSequence original(acquisitions({2}));
	Properties full;
	original.configuration(&full);

	// Without either block configure keeps the sequence and logs nothing; a null Properties
	// pointer likewise leaves it as it was.
	for (const char* dropped : {"frameAcquisitions", "eventOrder"})
	{
		Properties p = full;
		p.deleteSubProperty(dropped);
		AcquisitionSequence sequence(acquisitions({1, 1}));
		const AcquisitionSequence before = sequence;
		Testing::LogCapture log;
		sequence.configure(&p);
		EXPECT_EQ(sequence, before) << dropped;
		EXPECT_EQ(log.count(), 0) << dropped;
	}
	AcquisitionSequence sequence(acquisitions({1}));
	sequence.configure(nullptr);
	EXPECT_EQ(sequence.numEvents(), 1);
}

TEST(AcquisitionSequence, InconsistentConfigurationIsLoggedAndEmptiesTheSequence)
{
	const AcquisitionSequence valid(acquisitions({2}));
	Properties base;
	valid.configuration(&base);

	struct Case
	{
		const char* name;
		void (*edit)(Properties&);
		std::string reason;
	};
	// Each edit breaks one rule of a valid two-event configuration. The acquisition was built from
	// events and has no frame parameters, so deleting its events leaves it nothing to configure
	// from.
	const std::vector<Case> cases{
	    {"UnfiredEvent",
	     [](Properties& p) {
		     // Entry 1 now also fires event 0, so event 0 fires twice and event 1 never.
		     p.subPropertiesAll("eventOrder")[1]->setParam("eventIndex", 0);
	     },
	     kCoverage},
	    {"DelaysMissing", [](Properties& p) { p.removeParam("interEventDelays"); },
	     "AcquisitionSequence: The size of interEventDelays must match the size of eventOrder."},
	    {"NegativeDelay", [](Properties& p) { p.setParam("interEventDelays", std::vector<double>{0.0, -1.0}); },
	     "AcquisitionSequence: Inter event delays must be non-negative if specified."},
	    {"InfiniteDelay",
	     [](Properties& p) {
		     // The delay count matches, but the infinite delay is refused.
		     p.setParam("interEventDelays", std::vector<double>{0.0, std::numeric_limits<double>::infinity()});
	     },
	     "AcquisitionSequence: Inter event delays must be finite if specified."},
	    {"AcquisitionWithoutParametersOrEvents",
	     [](Properties& p) { p.subPropertiesAll("frameAcquisitions")[0]->deleteSubProperty("events"); },
	     "AcquisitionSequence: FrameAcquisition 0 could not be configured: Incomplete properties during configure: "
	     "\"eventType\", \"endDepth\", \"pulseFrequency\", \"pulseLength\", \"speedOfSound\", \"maxTransmitAperture\", "
	     "\"maxReceiveAperture\" and \"receiveSamplingFrequency\" are missing or not a number (a frame acquisition "
	     "needs all the keys of its event type, or its events as \"events\" blocks)"},
	    {"MissingAcquisitionIndex", [](Properties& p) { p.subPropertiesAll("eventOrder")[1]->removeParam("acquisitionIndex"); },
	     "AcquisitionSequence: Event order entry 1 needs the integer keys \"acquisitionIndex\" and \"eventIndex\"."},
	    {"MissingEventIndex", [](Properties& p) { p.subPropertiesAll("eventOrder")[0]->removeParam("eventIndex"); },
	     "AcquisitionSequence: Event order entry 0 needs the integer keys \"acquisitionIndex\" and \"eventIndex\"."},
	    {"UnreadableEventIndex", [](Properties& p) { p.subPropertiesAll("eventOrder")[0]->setParam("eventIndex", "first"); },
	     "AcquisitionSequence: Event order entry 0 needs the integer keys \"acquisitionIndex\" and \"eventIndex\"."},
	};
	for (const auto& c : cases)
	{
		Properties p = base;
		c.edit(p);
		AcquisitionSequence sequence(acquisitions({1, 1}));
		Testing::LogCapture log;
		// configure logs the reason at Debug level and resets to an empty default sequence.
		sequence.configure(&p);
		EXPECT_TRUE(log.contains(Log::Debug, "AcquisitionSequence", "AcquisitionSequence configuration is inconsistent: " + c.reason))
		    << c.name;
		EXPECT_EQ(sequence, AcquisitionSequence()) << c.name;
		EXPECT_EQ(sequence.numFrameAcquisitions(), 0) << c.name;
		EXPECT_TRUE(sequence.interEventDelays().empty()) << c.name;

		// The checked form keeps the sequence and hands the reason to the caller.
		AcquisitionSequence kept(acquisitions({1, 1}));
		const AcquisitionSequence before = kept;
		// configureChecked returns the same reason instead and leaves the sequence as it was.
		EXPECT_EQ(kept.configureChecked(&p), std::optional<std::string>(c.reason)) << c.name;
		EXPECT_EQ(kept, before) << c.name;
	}
}

// An editor that gives the applied sequence a probe narrower than its apertures learns why the
// whole sequence is refused, and the sequence stays the one that runs.
TEST(AcquisitionSequence, CheckedConfigureNamesTheAcquisitionThatDoesNotFit)
{
	FrameParameters planeWaves;
	planeWaves.eventType = EventType::PlaneWave;
	planeWaves.endDepth = 40;
	planeWaves.pulseFrequency = 5e6;
	planeWaves.pulseLength = 2;
	planeWaves.speedOfSound = 1540000;
	planeWaves.maxTransmitAperture = 64;
	planeWaves.maxReceiveAperture = 128;
	planeWaves.receiveSamplingFrequency = 20e6;
	planeWaves.planeWave = {0.3, 1, 3};
	// Plane-wave parameters for 128 elements; the stored transducer is then replaced by a
	// 64-element one, so maxReceiveAperture 128 no longer fits.
	const AcquisitionSequence applied({FrameAcquisition(Transducer::createLinear(128, 0.3), planeWaves)});
	Properties p;
	applied.configuration(&p);
	Transducer::createLinear(64, 0.3).configuration(p.subPropertiesAll("frameAcquisitions")[0]->subProperties("transducer"));

	AcquisitionSequence sequence = applied;
	Testing::LogCapture log;
	// configureChecked names acquisition 0 and passes on FrameAcquisition's own reason, which
	// FrameAcquisition also logs at Error level.
	EXPECT_EQ(sequence.configureChecked(&p),
	          std::optional<std::string>("AcquisitionSequence: FrameAcquisition 0 could not be configured: "
	                                     "maxReceiveAperture 128 exceeds the transducer's 64 elements; no events computed"));
	EXPECT_TRUE(log.contains(Log::Error, "FrameAcquisition",
	                         "maxReceiveAperture 128 exceeds the transducer's 64 elements; no events computed"));
	// The sequence stays the applied one, still on 128 elements.
	EXPECT_EQ(sequence, applied);
	EXPECT_EQ(sequence.transducer().numElements(), 128);
}

TEST(AcquisitionSequence, ConfigureReadsNaNDelaysAsNotGiven)
{
	Properties p;
	AcquisitionSequence(acquisitions({3})).configuration(&p);
	// NaN reads as an unset delay; 1e9 is finite and kept.
	p.setParam("interEventDelays", std::vector<double>{kNaN, 0.125, 1e9});
	AcquisitionSequence sequence;
	sequence.configure(&p);
	EXPECT_EQ(sequence.interEventDelays(), Delays({std::nullopt, 0.125, 1e9}));
}
