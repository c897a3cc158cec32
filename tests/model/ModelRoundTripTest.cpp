// Every object the acquisition model can hold reads back as itself, and the constructors and
// factories refuse exactly what `configure` refuses, with the same reason.
#include "FrameAcquisitionTestReference.h"

#include "model/AcquisitionSequence.h"
#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace FrameAcquisitionReference;
using Velquari::Properties;
using Velquari::Testing::LogCapture;

namespace
{
	// Shared arrays for the tests below: each has 32 elements, with pitch 0.3 (linear) and 0.4
	// with radius of curvature 40 (convex), going by the argument order the factory test uses.
	const Transducer kLinear = Transducer::createLinear(32, 0.3);
	const Transducer kConvex = Transducer::createConvex(32, 0.4, 40);

	/// The echo of endDepth `depth` mm returns after this many seconds.
	double roundTripS(double depth) { return 2 * depth / kSpeedOfSound; }

	// The parameters are taken by value, so each case edits its own copy and the base parameters
	// stay intact for the cases after it.
	template <class Change>
	FrameParameters changed(FrameParameters p, Change change)
	{
		change(p);
		return p;
	}

	/// Parameters at the edges of what is taken and just past them, for every event type.
	struct ParametersCase
	{
		std::string name;
		FrameParameters parameters;
	};

	// The list holds no verdicts: whether each case is taken or refused is decided by calling
	// `configureChecked`, so the same cases serve the round-trip tests and the refusal tests.
	std::vector<ParametersCase> parametersCases()
	{
		const double pi = 3.14159265358979323846;
		// The first argument is the end depth, 30 mm for all three bases; the refusal test's
		// messages and the 30 mm ROI check below rely on this.
		const FrameParameters focused = focusedParameters(30, 20, 0.1, 8, 8, 12);
		const FrameParameters plane = planeWaveParameters(30, 0.3, 2, 3, 16, 16);
		const FrameParameters diverging = divergingWaveParameters(30, 10, 0.4, 2, 3, 8, 16);
		// The number of pulse cycles at `kPulseFrequency` that fit in the echo's return from 30
		// mm; the two pulse cases sit on it and 0.1% past it.
		const double longestPulse = roundTripS(30) * kPulseFrequency;  // cycles
		// Each edge comes as a value on the boundary and one just past it, such as 2π and 2π +
		// 1e-9, so an off-by-one comparison shows as a mismatch between constructor and
		// `configure`.
		std::vector<ParametersCase> cases = {
		    {"focused", focused},
		    {"plane", plane},
		    {"diverging", diverging},
		    {"focused single beam", focusedParameters(30, 20, 0, 1, 8, 8)},
		    {"focused without sampling frequency", changed(focused, [](auto& p) { p.receiveSamplingFrequency = 0; })},
		    {"plane range 0", changed(plane, [](auto& p) { p.planeWave.planeAngleRange = 0; })},
		    {"plane range a full turn", changed(plane, [&](auto& p) { p.planeWave.planeAngleRange = 2 * pi; })},
		    {"plane range past a full turn", changed(plane, [&](auto& p) { p.planeWave.planeAngleRange = 2 * pi + 1e-9; })},
		    {"plane range 100", changed(plane, [](auto& p) { p.planeWave.planeAngleRange = 100; })},
		    {"plane range negative", changed(plane, [](auto& p) { p.planeWave.planeAngleRange = -0.1; })},
		    {"diverging backwards", changed(diverging, [](auto& p) { p.divergingWave.steeringAngleRange = -0.4; })},
		    {"diverging range -7", changed(diverging, [](auto& p) { p.divergingWave.steeringAngleRange = -7; })},
		    {"pulse as long as the echo", changed(plane, [&](auto& p) { p.pulseLength = longestPulse; })},
		    {"pulse longer than the echo", changed(plane, [&](auto& p) { p.pulseLength = longestPulse * 1.001; })},
		    {"pulse length 0", changed(focused, [](auto& p) { p.pulseLength = 0; })},
		    {"focal depth 0", changed(focused, [](auto& p) { p.focused.focalDepth = 0; })},
		    {"focal depth negative", changed(focused, [](auto& p) { p.focused.focalDepth = -20; })},
		    {"focal depth small", changed(focused, [](auto& p) { p.focused.focalDepth = 1e-3; })},
		    {"virtual source 0", changed(diverging, [](auto& p) { p.divergingWave.virtualSourceDistance = 0; })},
		    {"virtual source in the medium", changed(diverging, [](auto& p) { p.divergingWave.virtualSourceDistance = -10; })},
		    {"virtual source close", changed(diverging, [](auto& p) { p.divergingWave.virtualSourceDistance = 1e-3; })},
		    {"aperture wider than the array", changed(plane, [](auto& p) { p.maxTransmitAperture = 33; })},
		    {"unknown event type", changed(plane, [](auto& p) { p.eventType = static_cast<EventType>(7); })},
		    {"no events", changed(plane, [](auto& p) { p.planeWave.numberEventsPerAperture = 0; })},
		};
		return cases;
	}

	/// The keys `configure` reads for `p` on `transducer`, written by hand.
	Properties parameterBlock(const Transducer& transducer, const FrameParameters& p)
	{
		// Written key by key, without using the object's own `configuration`, so an agreement
		// between constructor and `configure` is not just the writer agreeing with itself.
		Properties block;
		// The transducer goes in a sub-block named "transducer", created here because the block
		// starts empty.
		transducer.configuration(block.subProperties("transducer", true));
		// The event type is stored as a plain int, so the out-of-range value 7 in "unknown event
		// type" reaches `configure` unchanged.
		block.setParam("eventType", int(p.eventType));
		block.setParam("endDepth", p.endDepth);
		block.setParam("pulseFrequency", p.pulseFrequency);
		block.setParam("pulseLength", p.pulseLength);
		block.setParam("speedOfSound", p.speedOfSound);
		block.setParam("maxTransmitAperture", p.maxTransmitAperture);
		block.setParam("maxReceiveAperture", p.maxReceiveAperture);
		block.setParam("receiveSamplingFrequency", p.receiveSamplingFrequency);
		// Every type-specific key is written whatever the event type is, so `configure` sees the
		// same full block for focused, plane and diverging cases.
		block.setParam("focalDepth", p.focused.focalDepth);
		block.setParam("steeringAngle", p.focused.steeringAngle);
		block.setParam("numberFocusedBeamsTotal", p.focused.numberFocusedBeamsTotal);
		block.setParam("planeAngleRange", p.planeWave.planeAngleRange);
		block.setParam("virtualSourceDistance", p.divergingWave.virtualSourceDistance);
		block.setParam("steeringAngleRange", p.divergingWave.steeringAngleRange);
		// Plane and diverging waves share the `numberApertures` and `numberEventsPerAperture`
		// keys; plane waves take their own values, and every other type, including focused and
		// unknown, takes the diverging-wave values.
		const bool plane = p.eventType == EventType::PlaneWave;
		block.setParam("numberApertures", plane ? p.planeWave.numberApertures : p.divergingWave.numberApertures);
		block.setParam("numberEventsPerAperture",
		               plane ? p.planeWave.numberEventsPerAperture : p.divergingWave.numberEventsPerAperture);
		return block;
	}

	// The object writes its configuration into an empty block, and a default-constructed T is
	// configured from that block. A lossy write or read therefore shows up when the callers
	// compare the result with `==`.
	template <class T>
	T readBack(const T& object)
	{
		Properties p;
		object.configuration(&p);
		T read;
		read.configure(&p);
		return read;
	}

	/// What the acquisition model holds: every acquisition the constructors make from the cases,
	/// on a linear and a convex array, as computed and as edited (saved as events).
	std::vector<std::pair<std::string, FrameAcquisition>> acquisitions()
	{
		std::vector<std::pair<std::string, FrameAcquisition>> made;
		// Each parameter case goes on both arrays, so each case name appears twice, tagged linear
		// or convex.
		for (const Transducer& t : {kLinear, kConvex})
			for (const ParametersCase& c : parametersCases())
			{
				const std::string name = c.name + (t.isConvex() ? ", convex" : ", linear");
				made.emplace_back(name, FrameAcquisition(t, c.parameters));
				// A second copy gets one event changed, so that it no longer matches what its
				// parameters compute; the round trip must then keep that edit as well as the
				// parameters.
				FrameAcquisition edited(t, c.parameters);
				// Refused parameters leave no events, so there is nothing to edit and no edited
				// entry for them.
				if (!edited.events().empty())
				{
					edited.events().back().receive.startTime = 1e-6;
					made.emplace_back(name + ", edited", edited);
				}
			}
		// The editors' first acquisition: parameters before a transducer is given.
		made.emplace_back("no transducer yet", FrameAcquisition(Transducer(), focusedParameters(20, 40, 0, 16, 64, 64)));
		// These events were computed for a 16-element aperture; they are then handed to the
		// constructor directly on the same array, on a default transducer, and on an 8-element
		// array. Whatever the constructor makes of each, the result must read back equal.
		const FrameAcquisition computed(kLinear, planeWaveParameters(30, 0.3, 2, 3, 16, 16));
		made.emplace_back("given events", FrameAcquisition(kLinear, computed.events()));
		made.emplace_back("events without their transducer", FrameAcquisition(Transducer(), computed.events()));
		made.emplace_back("events beyond the transducer",
		                  FrameAcquisition(Transducer::createLinear(8, 0.3), computed.events()));
		made.emplace_back("default", FrameAcquisition());
		return made;
	}
}

TEST(ModelRoundTrip, EveryTransducerReadsBackEqual)
{
	// The list includes values the factories refuse (one element, negative pitch or radius, NaN
	// pitch) along with the accepted element-count limits of 2 and 4096 at extreme but finite
	// pitch and radius.
	const std::pair<const char*, Transducer> transducers[] = {
	    {"default", Transducer()},
	    {"linear", kLinear},
	    {"convex", kConvex},
	    {"two elements", Transducer::createLinear(2, 1e-300)},
	    {"most elements", Transducer::createConvex(4096, 0.01, 1e300)},
	    {"negative pitch", Transducer::createLinear(128, -0.3)},
	    {"negative radius", Transducer::createConvex(128, 0.3, -10)},
	    {"one element", Transducer::createLinear(1, 0.3)},
	    {"NaN pitch", Transducer::createLinear(8, std::nan(""))},
	};
	// A refused transducer is a default one, as the factory test checks, so those entries compare
	// two default transducers.
	for (const auto& [name, t] : transducers)
		EXPECT_TRUE(readBack(t) == t) << name;
}

TEST(ModelRoundTrip, EveryFrameAcquisitionReadsBackEqual)
{
	for (const auto& [name, a] : acquisitions())
	{
		const FrameAcquisition read = readBack(a);
		// The event counts in the message separate lost or extra events from events whose values
		// changed.
		EXPECT_TRUE(read == a) << name << ": " << a.events().size() << " events read back as " << read.events().size();
	}
}

// Sequences of every acquisition with events, alone, in ensembles and with delays; all those of one
// transducer together.
TEST(ModelRoundTrip, EverySequenceReadsBackEqual)
{
	using Mode = AcquisitionSequence::EnsembleMode;
	// Collects every acquisition on `kLinear`, including the hand-given events, for one large
	// combined sequence at the end.
	std::vector<FrameAcquisition> linear;
	for (const auto& [name, a] : acquisitions())
	{
		// Only acquisitions with events are put in sequences.
		if (a.events().empty())
			continue;
		const AcquisitionSequence single({a});
		EXPECT_TRUE(readBack(single) == single) << name;
		// The same acquisition twice, with a different value in every list: counts 2 and 3, both
		// ensemble modes, and one delay set with one left empty. A swap between entries, or a lost
		// optional, breaks equality.
		const AcquisitionSequence ensembles({a, a}, {2, 3}, {Mode::PerEvent, Mode::PerFrame}, {0.5e-3, std::nullopt});
		EXPECT_TRUE(readBack(ensembles) == ensembles) << name;
		if (a.transducer() == kLinear)
			linear.push_back(a);
	}
	// Guards against the filter silently dropping almost everything, which would leave the
	// combined sequence trivial.
	ASSERT_GT(linear.size(), 10u);
	const AcquisitionSequence all(linear);
	EXPECT_TRUE(readBack(all) == all);
}

// A refusal reads the same whichever way the values come: a constructor refuses them (logged, and
// the object is a default one) exactly where `configure` refuses them, with the same reason.
TEST(ModelRoundTrip, FrameAcquisitionConstructorRefusesWhatConfigureRefuses)
{
	for (const Transducer& t : {kLinear, kConvex})
		for (const ParametersCase& c : parametersCases())
		{
			SCOPED_TRACE(c.name + (t.isConvex() ? ", convex" : ", linear"));
			const Properties block = parameterBlock(t, c.parameters);
			FrameAcquisition configured;
			// `configureChecked` gives the reason for a refusal, or nothing when the block is
			// taken.
			const std::optional<std::string> refusal = configured.configureChecked(&block);
			// The capture starts after `configure`, so only messages from the constructor are
			// seen.
			LogCapture log;
			const FrameAcquisition constructed(t, c.parameters);
			// The constructor keeps frame parameters exactly when `configure` takes the same
			// values.
			EXPECT_EQ(bool(constructed.frameParameters()), !refusal);
			if (refusal)
			{
				EXPECT_TRUE(log.contains(Velquari::Log::Error, "FrameAcquisition", *refusal));
				// A refused construction leaves a default acquisition, not a partly built one.
				EXPECT_TRUE(constructed == FrameAcquisition());
			}
			else
			{
				EXPECT_EQ(log.count(Velquari::Log::Error), 0);
				// Taken values must give the same acquisition both ways, which also checks that
				// `parameterBlock` writes the keys `configure` expects.
				EXPECT_TRUE(constructed == configured);
			}
		}
}

TEST(ModelRoundTrip, TransducerFactoriesRefuseWhatConfigureRefuses)
{
	struct Case
	{
		int elements;
		double pitch;
		std::optional<double> radius;
		// A null refusal means the values are taken. Otherwise it is the exact text expected from
		// both `configure` and the factory.
		const char* refusal;  // null: taken
	};
	const Case cases[] = {
	    {2, 0.3, std::nullopt, nullptr},
	    {4096, 0.3, 40.0, nullptr},
	    {1, 0.3, std::nullopt, "Number of elements 1 is too low, at least 2 elements are required."},
	    {0, 0.3, 40.0, "Number of elements 0 is too low, at least 2 elements are required."},
	    {4097, 0.3, std::nullopt, "Number of elements 4097 is too high, at most 4096 elements are supported."},
	    {128, -0.3, std::nullopt, "Pitch -0.3 is invalid, a finite pitch above 0 is required."},
	    {128, 0, 40.0, "Pitch 0 is invalid, a finite pitch above 0 is required."},
	    {8, std::nan(""), std::nullopt, "Pitch nan is invalid, a finite pitch above 0 is required."},
	    {128, 0.3, -10.0, "Radius of curvature -10 is invalid, a finite radius above 0 is required."},
	    {128, 0.3, 0.0, "Radius of curvature 0 is invalid, a finite radius above 0 is required."},
	    {128, 0.3, std::numeric_limits<double>::infinity(),
	     "Radius of curvature inf is invalid, a finite radius above 0 is required."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.elements) + " elements, pitch " + std::to_string(c.pitch));
		Properties keys;
		// The type key follows whether a radius is given, matching the choice of `createConvex` or
		// `createLinear` below.
		keys.setParam("type", std::string(c.radius ? "convex" : "linear"));
		keys.setParam("numberElements", c.elements);
		keys.setParam("pitch", c.pitch);
		if (c.radius)
			keys.setParam("radiusCurvature", *c.radius);
		Transducer configured;
		EXPECT_EQ(configured.configureChecked(&keys), c.refusal ? std::optional<std::string>(c.refusal) : std::nullopt);

		// Started after `configure`, so the counts below cover the factory call only.
		LogCapture log;
		const Transducer made =
		    c.radius ? Transducer::createConvex(c.elements, c.pitch, *c.radius) : Transducer::createLinear(c.elements, c.pitch);
		if (c.refusal)
		{
			EXPECT_TRUE(log.contains(Velquari::Log::Error, "Transducer", c.refusal));
			// Exactly one message of any level: the refusal is logged once and nothing else is
			// logged.
			EXPECT_EQ(log.count(), 1);
			EXPECT_TRUE(made == Transducer());
		}
		else
		{
			EXPECT_EQ(log.count(), 0);
			// An accepted factory result must equal the transducer configured from the same keys.
			EXPECT_TRUE(made == configured);
		}
	}
}

TEST(ModelRoundTrip, EventsBeyondTheTransducerAreRefusedByTheConstructorAsByConfigure)
{
	// A 32-element aperture on the 32-element `kLinear`, so event 0 spans elements 0 to 31.
	const FrameAcquisition computed(kLinear, planeWaveParameters(30, 0.3, 1, 3, 32, 32));
	const Transducer narrow = Transducer::createLinear(8, 0.3);
	const std::string refusal = "event 0 transmits on elements 0 to 31, beyond the transducer's 8 elements";
	Properties p;
	// The events are written with the array they fit. The transducer sub-block is then overwritten
	// with the 8-element one, so `configure` meets the same mismatch the constructor gets below.
	FrameAcquisition(kLinear, computed.events()).configuration(&p);
	narrow.configuration(p.subProperties("transducer"));
	FrameAcquisition configured;
	EXPECT_EQ(configured.configureChecked(&p), std::optional<std::string>(refusal));

	LogCapture log;
	const FrameAcquisition constructed(narrow, computed.events());
	EXPECT_TRUE(log.contains(Velquari::Log::Error, "FrameAcquisition", refusal));
	EXPECT_TRUE(constructed == FrameAcquisition());
	// A refusal drops the given events entirely; it does not keep the ones that would fit.
	EXPECT_TRUE(constructed.events().empty());
}

// Frames that could only fail once streamed are refused at once, with the reason, by the
// constructor and by `configure` alike.
TEST(ModelRoundTrip, FramesWithoutDirectionOrDepthAreRefusedWithTheReason)
{
	struct Case
	{
		const char* name;
		Transducer transducer;
		FrameParameters parameters;
		const char* refusal;
	};
	const FrameParameters plane = planeWaveParameters(30, 0.3, 1, 3, 16, 16);
	// The convex cases trace the limit: radius 1e15 keeps a 30 mm depth for plane waves, 1e18 is
	// refused for diverging waves, and 1e300 is refused for plane waves but kept for focused
	// beams.
	const Case cases[] = {
	    {"focal depth 0", kLinear, focusedParameters(30, 0, 0, 8, 8, 8),
	     "focalDepth 0 is not a finite value above 0; no events computed"},
	    // Beams steered a quarter turn or more run along the array or behind it.
	    {"steered pi/2", kLinear, focusedParameters(30, 20, 1.5707963267948966, 8, 8, 8),
	     "steeringAngle 1.5707963267948966 rad steers the beams along the array or behind it (it must lie between "
	     "-pi/2 and pi/2): the frame has no depth; no events computed"},
	    {"steered -pi/2", kLinear, focusedParameters(30, 20, -1.5707963267948966, 8, 8, 8),
	     "steeringAngle -1.5707963267948966 rad steers the beams along the array or behind it (it must lie between "
	     "-pi/2 and pi/2): the frame has no depth; no events computed"},
	    {"steered 2 rad on a convex array", Transducer::createConvex(32, 0.3, 40), focusedParameters(30, 20, 2, 8, 8, 8),
	     "steeringAngle 2 rad steers the beams along the array or behind it (it must lie between -pi/2 and pi/2): "
	     "the frame has no depth; no events computed"},
	    {"virtual source 0", kLinear, divergingWaveParameters(30, 0, 0.4, 1, 3, 16, 16),
	     "virtualSourceDistance 0 is not a finite value above 0; no events computed"},
	    {"convex radius 1e300, plane waves", Transducer::createConvex(32, 0.3, 1e300), plane,
	     "The transducer's radius of curvature 1e+300 mm is too large beside endDepth 30 mm: the frame's depth is "
	     "lost in rounding; no events computed"},
	    {"convex radius 1e18, diverging waves", Transducer::createConvex(32, 0.3, 1e18),
	     divergingWaveParameters(30, 10, 0.4, 1, 3, 16, 16),
	     "The transducer's radius of curvature 1e+18 mm is too large beside endDepth 30 mm: the frame's depth is "
	     "lost in rounding; no events computed"},
	    {"convex radius 1e15, plane waves", Transducer::createConvex(32, 0.3, 1e15), plane, nullptr},
	    {"convex radius 1e300, focused beams", Transducer::createConvex(32, 0.3, 1e300),
	     focusedParameters(30, 20, 0, 8, 8, 8), nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Properties block = parameterBlock(c.transducer, c.parameters);
		FrameAcquisition configured;
		// The `configure` verdict and its exact reason must match the table before the constructor
		// is checked.
		EXPECT_EQ(configured.configureChecked(&block), c.refusal ? std::optional<std::string>(c.refusal) : std::nullopt);
		LogCapture log;
		const FrameAcquisition constructed(c.transducer, c.parameters);
		// The constructor produces events exactly when the values are taken.
		EXPECT_EQ(constructed.events().empty(), c.refusal != nullptr);
		if (c.refusal)
			EXPECT_TRUE(log.contains(Velquari::Log::Error, "FrameAcquisition", c.refusal));
		else
		{
			// The frame keeps its depth: the regions reach the end depth.
			ASSERT_NE(constructed.rois(), nullptr);
			// Taken cases must keep their depth: the deepest vertex of the first region, measured
			// on y and starting from 0, should reach the 30 mm end depth.
			double deepest = 0;
			for (const Eigen::Vector2d& vertex : constructed.rois()->roi(0).points)
				deepest = std::max(deepest, vertex.y());
			EXPECT_NEAR(deepest, 30, 1e-6);
		}
	}
}

// Steered just short of a quarter turn, the beams still go into the medium: kept.
TEST(ModelRoundTrip, BeamsSteeredJustShortOfAQuarterTurnAreKept)
{
	// Both values lie inside ±π/2 (about ±1.5708), just short of the ±π/2 steering that the
	// previous test refuses.
	for (const double steering : {1.5, -1.5})
	{
		LogCapture log;
		const FrameAcquisition a(kLinear, focusedParameters(30, 20, steering, 8, 8, 8));
		// The fourth argument is the beam count, so 8 beams give 8 events, with nothing logged.
		EXPECT_EQ(a.events().size(), 8u) << steering;
		EXPECT_EQ(log.count(), 0) << steering;
	}
}

TEST(ModelRoundTrip, SamplingFrequenciesThatDoNotReadBackAreRefused)
{
	FrameAcquisition a(kLinear, planeWaveParameters(30, 0.3, 1, 3, 16, 16));
	// The copy lets each refused value be checked to leave the acquisition unchanged, not merely
	// logged.
	const FrameAcquisition before = a;
	// Negative, NaN and infinite frequencies are each refused with one error.
	for (double frequency : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
	{
		LogCapture log;
		a.setReceiveSamplingFrequency(frequency);
		EXPECT_EQ(log.count(Velquari::Log::Error), 1) << frequency;
		EXPECT_TRUE(a == before) << frequency;
	}
	// Zero is taken: it is stored as 0 in the events and reads back equal, matching the "focused
	// without sampling frequency" case.
	a.setReceiveSamplingFrequency(0);
	EXPECT_EQ(a.events().front().receive.samplingFrequency, 0.0);
	EXPECT_TRUE(readBack(a) == a);
}
