/*
 * Tests how FrameAcquisition saves itself into Properties and reads itself back. An acquisition
 * whose events still match what its FrameParameters compute is saved as the parameter keys of its
 * event type plus "transducer", "beamformingRois", "frameGeometry" and "metadata" blocks. An
 * edited acquisition is saved with one "events" block per event instead. configure and
 * configureChecked use complete, valid parameters first and fall back to "events" blocks.
 * Otherwise they refuse the whole input with one logged error and leave the target as it was.
 * LogCapture collects what each call logs, and the helpers below build the expected key lists,
 * messages and events-only saves.
 */
#include "FrameAcquisitionTestReference.h"

#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace FrameAcquisitionReference;
using Velquari::Properties;
using Velquari::Testing::LogCapture;

namespace
{
	// Category under which every refusal here is expected; LogCapture::contains matches it
	// together with the level and the exact message text.
	const std::string kCategory = "FrameAcquisition";
	// Prefix shared by every incomplete-parameters message; incomplete() appends the quoted key
	// list, the verb and a fixed explanation.
	const std::string kIncomplete = "Incomplete properties during configure";

	/// The refusal of parameters without events blocks that lack `keys` (written as the message lists them).
	std::string incomplete(const std::string& keys, bool one)
	{
		// The verb follows `one`. For example, incomplete("\"a\" and \"b\"", false) gives "...:
		// \"a\" and \"b\" are missing or not a number (...)", while a single key takes "is".
		return kIncomplete + ": " + keys + (one ? " is" : " are") +
		       " missing or not a number (a frame acquisition needs all the keys of its event type, or its events as "
		       "\"events\" blocks)";
	}

	// Keys every event type saves. The tests compare paramKeys() with vector equality, so the
	// order here must match the order configuration writes them.
	const std::vector<std::string> kCommonKeys = {"eventType",           "endDepth",           "pulseFrequency",
	                                              "pulseLength",         "speedOfSound",       "maxTransmitAperture",
	                                              "maxReceiveAperture",  "receiveSamplingFrequency"};

	// Expected parameter keys for one event type: the common keys followed by that type's own
	// group. Any type other than Focused or PlaneWave falls to the last branch and gets the four
	// diverging-wave keys.
	std::vector<std::string> parameterKeys(EventType type)
	{
		std::vector<std::string> keys = kCommonKeys;
		const std::vector<std::string> group =
		    type == EventType::Focused     ? std::vector<std::string>{"focalDepth", "steeringAngle", "numberFocusedBeamsTotal"}
		    : type == EventType::PlaneWave ? std::vector<std::string>{"planeAngleRange", "numberApertures", "numberEventsPerAperture"}
		                                   : std::vector<std::string>{"virtualSourceDistance", "steeringAngleRange",
		                                                              "numberApertures", "numberEventsPerAperture"};
		keys.insert(keys.end(), group.begin(), group.end());
		return keys;
	}

	// Block names in the order subPropertiesList yields them, so one comparison checks both which
	// blocks exist and their order.
	std::vector<std::string> blockNames(const Properties& p)
	{
		std::vector<std::string> names;
		for (const Properties* block : p.subPropertiesList())
			names.push_back(block->name());
		return names;
	}

	// Compares all three per-type groups, not only the one of a.eventType. Values of inactive
	// groups must therefore match too, which lets a test prove that keys of other types were not
	// read. Doubles are compared exactly, so a reload, including one through XML text, must
	// reproduce each value exactly.
	void expectSameParameters(const FrameParameters& a, const FrameParameters& b)
	{
		EXPECT_EQ(a.eventType, b.eventType);
		EXPECT_EQ(a.endDepth, b.endDepth);
		EXPECT_EQ(a.pulseFrequency, b.pulseFrequency);
		EXPECT_EQ(a.pulseLength, b.pulseLength);
		EXPECT_EQ(a.speedOfSound, b.speedOfSound);
		EXPECT_EQ(a.maxTransmitAperture, b.maxTransmitAperture);
		EXPECT_EQ(a.maxReceiveAperture, b.maxReceiveAperture);
		EXPECT_EQ(a.receiveSamplingFrequency, b.receiveSamplingFrequency);
		EXPECT_EQ(a.focused.focalDepth, b.focused.focalDepth);
		EXPECT_EQ(a.focused.steeringAngle, b.focused.steeringAngle);
		EXPECT_EQ(a.focused.numberFocusedBeamsTotal, b.focused.numberFocusedBeamsTotal);
		EXPECT_EQ(a.planeWave.planeAngleRange, b.planeWave.planeAngleRange);
		EXPECT_EQ(a.planeWave.numberApertures, b.planeWave.numberApertures);
		EXPECT_EQ(a.planeWave.numberEventsPerAperture, b.planeWave.numberEventsPerAperture);
		EXPECT_EQ(a.divergingWave.virtualSourceDistance, b.divergingWave.virtualSourceDistance);
		EXPECT_EQ(a.divergingWave.steeringAngleRange, b.divergingWave.steeringAngleRange);
		EXPECT_EQ(a.divergingWave.numberApertures, b.divergingWave.numberApertures);
		EXPECT_EQ(a.divergingWave.numberEventsPerAperture, b.divergingWave.numberEventsPerAperture);
	}

	/// The acquisition saved with "events" blocks in place of its parameter keys.
	Properties eventsForm(const FrameAcquisition& a)
	{
		// Starts from the ordinary save, which may be the parameter form, and then strips it down
		// to the events form.
		Properties p;
		a.configuration(&p);
		// Removing every key leaves no parameters, so a later configure can only use the events
		// blocks.
		for (const std::string& key : p.paramKeys())
			p.removeParam(key);
		// Clears any "events" blocks a save in the events form already wrote before the per-event
		// blocks are added, in event order.
		p.deleteSubProperty("events");
		for (const PulseEchoEvent& event : a.events())
			event.configuration(p.addSubProperties("events"));
		return p;
	}

	// Counts every block of that name, not only the first, so it shows whether old blocks were
	// kept or replaced.
	int countBlocks(const Properties& p, const std::string& name) { return int(p.subPropertiesAll(name).size()); }

	// One mode of the round-trip tests: a printable name, the probe and the parameters the
	// acquisition is computed from.
	struct ModeCase
	{
		const char* name;
		Transducer transducer;
		FrameParameters parameters;
	};

	// gtest finds this overload by argument-dependent lookup and prints only the case name, not
	// the raw bytes of the struct.
	void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

	// Fixture with no state of its own; it binds the two TEST_P bodies to the ModeCase values.
	class FrameAcquisitionPersistenceModes : public testing::TestWithParam<ModeCase>
	{
	};
}

TEST_P(FrameAcquisitionPersistenceModes, ComputedAcquisitionSavesAsItsParametersAndReloadsEqual)
{
	const ModeCase& c = GetParam();
	// Built from parameters, the events are computed from them and still match them, so
	// configuration writes the parameter form.
	const FrameAcquisition a(c.transducer, c.parameters);
	Properties p;
	a.configuration(&p);

	// Only the keys of the chosen type are written, so a focused save carries no plane-wave or
	// diverging-wave keys.
	EXPECT_EQ(p.paramKeys(), parameterKeys(c.parameters.eventType));
	// Exactly these four blocks in this order; the parameter form writes no "events" block.
	EXPECT_EQ(blockNames(p), (std::vector<std::string>{"transducer", "beamformingRois", "frameGeometry", "metadata"}));
	int eventType = -1;
	// The event type is stored as its integer value; ASSERT stops the test if the key cannot be
	// read as a number.
	ASSERT_TRUE(p.param("eventType", eventType));
	EXPECT_EQ(eventType, int(c.parameters.eventType));

	// Through the XML text as well, as a file would carry it.
	const std::unique_ptr<Properties> reread = Properties::fromXml(p.toXml());
	// ASSERT stops before the loop below dereferences a null result.
	ASSERT_NE(reread, nullptr);
	// The same checks run on the in-memory Properties and on the reparsed XML, so any value that
	// loses precision as text fails the exact comparisons.
	for (const Properties* source : {&p, reread.get()})
	{
		// A fresh capture per source, so a warning from either load fails the test on its own.
		LogCapture log;
		FrameAcquisition loaded;
		loaded.configure(source);
		EXPECT_EQ(log.count(Velquari::Log::Warning), 0);
		// The load recomputes the events from the parameters and keeps those parameters, so
		// frameParameters() is set afterwards.
		EXPECT_TRUE(loaded == a);
		ASSERT_TRUE(loaded.frameParameters());
		expectSameParameters(*loaded.frameParameters(), c.parameters);
		EXPECT_EQ(loaded.events().size(), a.events().size());
	}
}

TEST_P(FrameAcquisitionPersistenceModes, EditedAcquisitionSavesAsEventsAndReloadsWithoutComputing)
{
	const ModeCase& c = GetParam();
	FrameAcquisition a(c.transducer, c.parameters);
	// Changing one event's receive start makes the events differ from what the parameters compute,
	// which switches the save to the events form.
	a.events()[1].receive.startTime = 2e-6;
	Properties p;
	a.configuration(&p);

	// No parameter keys at all, and one "events" block per event.
	EXPECT_TRUE(p.paramKeys().empty());
	EXPECT_EQ(countBlocks(p, "events"), int(a.events().size()));
	LogCapture log;
	FrameAcquisition loaded;
	loaded.configure(&p);
	EXPECT_EQ(log.count(Velquari::Log::Warning), 0);
	// Nothing is reconstructed from events into parameters; the edited start time comes back
	// exactly.
	EXPECT_FALSE(loaded.frameParameters());
	EXPECT_TRUE(loaded == a);
	EXPECT_EQ(loaded.events()[1].receive.startTime, 2e-6);
}

// Covers each event type on linear and convex probes. The name lambda names each instance after
// ModeCase::name, so those names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Modes, FrameAcquisitionPersistenceModes,
    testing::Values(ModeCase{"focusedLinear", Transducer::createLinear(64, 0.3), focusedParameters(40, 25, 0.1, 32, 17, 33)},
                    ModeCase{"focusedConvex", Transducer::createConvex(64, 0.4, 40), focusedParameters(50, 30, 0, 16, 17, 17)},
                    ModeCase{"planeWave", Transducer::createLinear(64, 0.3), planeWaveParameters(30, 0.3, 2, 3, 32, 32)},
                    ModeCase{"divergingWave", Transducer::createConvex(48, 0.4, 30), divergingWaveParameters(40, 20, 0.4, 1, 3, 25, 25)}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Setting the sampling frequency does not count as an edit that forces the events form: the value
// goes into its key and no "events" blocks appear.
TEST(FrameAcquisitionPersistence, ReceiveSamplingFrequencyKeepsTheParameterForm)
{
	FrameAcquisition a(Transducer::createLinear(32, 0.3), planeWaveParameters(30, 0.2, 1, 3, 16, 16));
	a.setReceiveSamplingFrequency(20e6);
	Properties p;
	a.configuration(&p);
	double frequency = 0;
	ASSERT_TRUE(p.param("receiveSamplingFrequency", frequency));
	EXPECT_EQ(frequency, 20e6);
	EXPECT_EQ(countBlocks(p, "events"), 0);
}

TEST(FrameAcquisitionPersistence, OlderSingleApertureFormLoadsWhereTheApertureFits)
{
	struct OlderCase
	{
		FrameParameters parameters;
		std::vector<std::string> groupKeys;
	};
	// Each case has one aperture, so the single count numberEvents 5 describes the same five
	// events as the newer two keys.
	const std::vector<OlderCase> cases = {
	    {divergingWaveParameters(40, 20, 0.4, 1, 5, 16, 16), {"virtualSourceDistance", "steeringAngleRange"}},
	    {planeWaveParameters(40, 0.3, 1, 5, 16, 16), {"planeAngleRange"}},
	};
	for (const OlderCase& c : cases)
	{
		// Traces a failure by the integer event type, the only field that tells the two cases
		// apart in the output.
		SCOPED_TRACE(int(c.parameters.eventType));
		const FrameAcquisition reference(Transducer::createLinear(32, 0.3), c.parameters);
		Properties older;
		reference.configuration(&older);
		// Turns the save into the older form: the two aperture keys are replaced by numberEvents.
		older.removeParam("numberApertures");
		older.removeParam("numberEventsPerAperture");
		older.setParam("numberEvents", 5);

		{
			LogCapture log;
			FrameAcquisition loaded;
			loaded.configure(&older);
			EXPECT_EQ(log.count(Velquari::Log::Warning), 0);
			// Five events come back, and the parameters read back equal the reference's, with the
			// aperture keys filled in.
			ASSERT_EQ(loaded.events().size(), 5u);
			ASSERT_TRUE(loaded.frameParameters());
			expectSameParameters(*loaded.frameParameters(), c.parameters);
			EXPECT_TRUE(loaded == reference);
		}

		// On an array narrower than the apertures the older form is not read: the events are.
		Properties narrow = older;
		// Replaces only the transducer block with a 12-element array; the 16-wide apertures in the
		// parameters stay.
		Transducer::createLinear(12, 0.3).configuration(narrow.subProperties("transducer"));
		{
			LogCapture log;
			FrameAcquisition loaded;
			loaded.configure(&narrow);
			// On this array the older keys are not interpreted, so the two newer keys are reported
			// as missing, and exactly one entry is logged.
			EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory,
			                         incomplete("\"numberApertures\" and \"numberEventsPerAperture\"", false)));
			EXPECT_EQ(log.count(), 1);
			EXPECT_TRUE(loaded.events().empty());
		}
		// Nor are the events of the wider apertures: they name elements the narrow array lacks.
		for (const PulseEchoEvent& event : reference.events())
			event.configuration(narrow.addSubProperties("events"));
		{
			LogCapture log;
			FrameAcquisition loaded;
			// With events blocks present, the first event already transmits on elements 0 to 15,
			// beyond 12, so the whole load is refused. configureChecked returns the same reason it
			// logs.
			EXPECT_EQ(loaded.configureChecked(&narrow),
			          std::optional<std::string>("event 0 transmits on elements 0 to 15, beyond the transducer's 12 elements"));
			EXPECT_EQ(log.count(), 1);
			// loaded started default-constructed, so the refusal leaves it with no parameters, no
			// events and a transducer without elements.
			EXPECT_FALSE(loaded.frameParameters());
			EXPECT_TRUE(loaded.events().empty());
			EXPECT_EQ(loaded.transducer().numElements(), 0);
		}
	}
}

TEST(FrameAcquisitionPersistence, CompleteParametersWinOverEventsBlocks)
{
	const Transducer t = Transducer::createLinear(64, 0.3);
	const FrameAcquisition computed(t, planeWaveParameters(30, 0.3, 1, 3, 32, 32));
	const FrameAcquisition other(t, focusedParameters(30, 20, 0, 8, 9, 9));
	Properties p;
	computed.configuration(&p);
	// Adds the events of a different, focused acquisition. Because the parameters are complete,
	// they are used and these blocks are ignored, giving the three computed plane-wave events.
	for (const PulseEchoEvent& event : other.events())
		event.configuration(p.addSubProperties("events"));

	FrameAcquisition loaded;
	loaded.configure(&p);
	EXPECT_TRUE(loaded == computed);
	EXPECT_EQ(loaded.events().size(), 3u);
}

TEST(FrameAcquisitionPersistence, AnyMissingParameterWithoutEventsIsIncompleteAndChangesNothing)
{
	const Transducer t = Transducer::createLinear(64, 0.3);
	// The save uses a 48-element probe while the target holds a 64-element one, so a partly
	// applied load would show up as a changed transducer.
	const FrameAcquisition saved(Transducer::createLinear(48, 0.25), focusedParameters(40, 20, 0, 16, 9, 9));
	Properties full;
	saved.configuration(&full);
	const FrameAcquisition before(t, planeWaveParameters(30, 0.2, 1, 3, 16, 16));

	// Removes each focused key in turn from a complete save that has no "events" blocks to fall
	// back on.
	for (const std::string& key : parameterKeys(EventType::Focused))
	{
		SCOPED_TRACE(key);
		Properties p = full;
		// ASSERT makes sure the key was really present, so a renamed key fails here instead of
		// passing without testing anything.
		ASSERT_TRUE(p.removeParam(key));
		FrameAcquisition target = before;
		LogCapture log;
		// A single missing key is quoted on its own and takes "is".
		const std::string message = incomplete("\"" + key + "\"", true);
		EXPECT_EQ(target.configureChecked(&p), std::optional<std::string>(message));
		EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory, message));
		EXPECT_EQ(log.count(), 1);
		// All or nothing: not even the transducer is taken, which would leave events naming
		// elements of another probe.
		EXPECT_TRUE(target.transducer() == before.transducer());
		// Every part of the target is compared with its state before the call: events, regions,
		// metadata and stored parameters.
		EXPECT_EQ(target.events(), before.events());
		ASSERT_NE(target.rois(), nullptr);
		EXPECT_TRUE(*target.rois() == *before.rois());
		EXPECT_TRUE(target.ultrasoundMetadata() == before.ultrasoundMetadata());
		ASSERT_TRUE(target.frameParameters());
		expectSameParameters(*target.frameParameters(), *before.frameParameters());
	}
}

TEST(FrameAcquisitionPersistence, TheRefusalOfIncompleteParametersNamesTheKeysOfTheirEventType)
{
	const Transducer t = Transducer::createLinear(64, 0.3);
	const struct
	{
		const char* name;
		FrameParameters parameters;
		std::vector<std::string> removed;
		std::vector<std::pair<std::string, std::string>> set;
		std::string keys;  ///< as the message lists them
		bool one;
	} cases[] = {
	    {"diverging wave without its source and angles", divergingWaveParameters(30, 10, 0.4, 1, 3, 16, 16),
	     {"virtualSourceDistance", "steeringAngleRange"}, {}, "\"virtualSourceDistance\" and \"steeringAngleRange\"",
	     false},
	    {"plane wave whose angle range is no number", planeWaveParameters(30, 0.2, 1, 3, 16, 16), {},
	     {{"planeAngleRange", "wide"}}, "\"planeAngleRange\"", true},
	    {"focused without a common key and one of its own", focusedParameters(30, 20, 0, 4, 9, 9),
	     {"numberFocusedBeamsTotal", "speedOfSound"}, {}, "\"speedOfSound\" and \"numberFocusedBeamsTotal\"", false},
	    {"an integer key of a fraction", divergingWaveParameters(30, 10, 0.4, 1, 3, 16, 16), {},
	     {{"numberApertures", "1.5"}, {"maxReceiveAperture", "x"}},
	     "\"maxReceiveAperture\" and \"numberApertures\"", false},
	    // Without an event type, only the keys every type has are asked for.
	    {"no event type", divergingWaveParameters(30, 10, 0.4, 1, 3, 16, 16),
	     {"eventType", "endDepth", "virtualSourceDistance"}, {}, "\"eventType\" and \"endDepth\"", false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		Properties p;
		FrameAcquisition(t, c.parameters).configuration(&p);
		// Both removal and overwriting with text count as missing. The cases show that a
		// non-numeric text and a fraction in an integer key both fail as "not a number".
		for (const std::string& key : c.removed)
			ASSERT_TRUE(p.removeParam(key));
		for (const auto& [key, text] : c.set)
			p.setParam(key, text);
		// Keys appear in the order of the key list, common keys first and then the type's own, not
		// in the order they were removed: speedOfSound comes before numberFocusedBeamsTotal, and
		// maxReceiveAperture before numberApertures.
		const std::string message = incomplete(c.keys, c.one);
		FrameAcquisition target;
		LogCapture log;
		EXPECT_EQ(target.configureChecked(&p), std::optional<std::string>(message));
		EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory, message));
		EXPECT_EQ(log.count(), 1);
	}
}

TEST(FrameAcquisitionPersistence, UnknownEventTypeFallsBackToEventsBlocks)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	const FrameAcquisition computed(t, focusedParameters(30, 20, 0, 4, 9, 9));
	Properties p;
	computed.configuration(&p);
	// 9 matches no event type, so the parameters cannot be used at all.
	p.setParam("eventType", 9);
	{
		LogCapture log;
		FrameAcquisition loaded;
		loaded.configure(&p);
		// The reason alone: without events blocks there is nothing else to say.
		const auto entries = log.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].message, "Unknown eventType value 9 during configure");
		EXPECT_EQ(entries[0].level, Velquari::Log::Error);
		EXPECT_EQ(entries[0].category, kCategory);
	}
	// With the computed events added as blocks, the same error is still logged once, and the
	// blocks supply events equal to the computed ones. No parameters are kept.
	for (const PulseEchoEvent& event : computed.events())
		event.configuration(p.addSubProperties("events"));
	LogCapture log;
	FrameAcquisition loaded;
	loaded.configure(&p);
	EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory, "Unknown eventType value 9 during configure"));
	EXPECT_EQ(log.count(), 1);
	EXPECT_TRUE(loaded == computed);
	EXPECT_FALSE(loaded.frameParameters());
}

TEST(FrameAcquisitionPersistence, AperturesWiderThanTheArrayFallBackToEventsBlocks)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	const FrameAcquisition computed(t, planeWaveParameters(30, 0.2, 1, 3, 16, 16));
	// Starts from the events form of a 16-wide acquisition on 32 elements.
	Properties p = eventsForm(computed);
	const FrameAcquisition wide(Transducer::createLinear(64, 0.3), planeWaveParameters(30, 0.2, 1, 3, 40, 40));
	Properties widened;
	wide.configuration(&widened);
	// Overlays every parameter of a 40-wide acquisition. paramText copies each value as the text
	// it was stored as.
	for (const std::string& key : widened.paramKeys())
		p.setParam(key, *widened.paramText(key));

	LogCapture log;
	FrameAcquisition loaded;
	loaded.configure(&p);
	// 40 exceeds the 32 elements, so the parameters are refused with one error and the events
	// blocks, which fit, are loaded instead.
	EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory,
	                         "maxTransmitAperture 40 exceeds the transducer's 32 elements; no events computed"));
	EXPECT_EQ(log.count(), 1);
	EXPECT_FALSE(loaded.frameParameters());
	EXPECT_TRUE(loaded == computed);
}

TEST(FrameAcquisitionPersistence, ConfigureFromEventsKeepsStoredParameters)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	const FrameParameters stored = planeWaveParameters(30, 0.2, 1, 3, 16, 16);
	const FrameAcquisition original(t, stored);

	// Other events: the stored parameters stay, but no longer describe the acquisition.
	FrameAcquisition target(t, stored);
	// Events the stored parameters do not produce: four focused events replacing three plane-wave
	// ones.
	const Properties otherEvents = eventsForm(FrameAcquisition(t, focusedParameters(30, 20, 0, 4, 9, 9)));
	target.configure(&otherEvents);
	// The old parameters are kept, but the next save writes four "events" blocks and no keys,
	// because the events no longer match them.
	ASSERT_TRUE(target.frameParameters());
	expectSameParameters(*target.frameParameters(), stored);
	EXPECT_EQ(target.events().size(), 4u);
	Properties p;
	target.configuration(&p);
	EXPECT_TRUE(p.paramKeys().empty());
	EXPECT_EQ(countBlocks(p, "events"), 4);

	// The very events they compute: the parameters suffice again.
	const Properties sameEvents = eventsForm(original);
	// Events equal to what the stored parameters compute make the acquisition equal to original
	// again, and its save returns to the parameter form. The form follows whether the current
	// events match the stored parameters.
	target.configure(&sameEvents);
	EXPECT_TRUE(target == original);
	Properties again;
	target.configuration(&again);
	EXPECT_EQ(again.paramKeys(), parameterKeys(EventType::PlaneWave));
	EXPECT_EQ(countBlocks(again, "events"), 0);
}

TEST(FrameAcquisitionPersistence, ExistingEventsBlocksStayWithParametersAndAreReplacedByEvents)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	FrameAcquisition a(t, planeWaveParameters(30, 0.2, 1, 3, 16, 16));
	Properties p;
	// Five marker-only "events" blocks put in place before any save.
	for (int i = 0; i < 5; ++i)
		p.addSubProperties("events")->setParam("marker", i);
	// A parameter-form save adds keys and blocks but leaves these events blocks as they are.
	a.configuration(&p);
	EXPECT_EQ(countBlocks(p, "events"), 5) << "the parameter form leaves them";

	// Doubling one end time forces the events form, which replaces all five markers with the
	// acquisition's three events.
	a.events()[0].receive.endTime *= 2;
	a.configuration(&p);
	ASSERT_EQ(countBlocks(p, "events"), 3);
	// The first block now holds an event, not a marker.
	EXPECT_FALSE(p.subPropertiesAll("events")[0]->contains("marker"));
}

TEST(FrameAcquisitionPersistence, StoredBlocksOverrideComputedOnes)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	const FrameAcquisition computed(t, focusedParameters(30, 20, 0, 8, 9, 9));
	Properties p;
	computed.configuration(&p);

	UltrasoundMetadata metadata = computed.ultrasoundMetadata();
	// Only focalDepth is changed; after the load, the stored block replaces the computed metadata,
	// and numberOfLines keeps the computed 8.
	metadata.focalDepth = 99;
	metadata.configuration(p.subProperties("metadata"));
	BeamformingRois rois;
	// A two-point polygon is enough to make the regions differ from the computed ones.
	rois.add(Geometry::Polygon2D({{0, 0}, {0, 1}}));
	// Deleted before writing, so the block holds only the new region.
	p.deleteSubProperty("beamformingRois");
	rois.configuration(p.subProperties("beamformingRois", true));
	p.deleteSubProperty("frameGeometry");
	// A linear geometry whose width 5.0 is checked after the load.
	FrameGeometryMetadata(std::make_unique<FrameGeometryLinear>(5.0, 7.0, 0.0)).configuration(p.subProperties("frameGeometry", true));

	FrameAcquisition loaded;
	loaded.configure(&p);
	EXPECT_EQ(loaded.ultrasoundMetadata().focalDepth, 99.0);
	EXPECT_EQ(loaded.ultrasoundMetadata().numberOfLines, 8) << "the other computed fields stay";
	ASSERT_NE(loaded.rois(), nullptr);
	EXPECT_TRUE(*loaded.rois() == rois);
	const auto* g = dynamic_cast<const FrameGeometryLinear*>(loaded.frameGeometry().frameGeometry());
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(g->width(), 5.0);
	// The events stay those computed from the parameters; the stored blocks change only metadata,
	// regions and geometry.
	EXPECT_EQ(loaded.events(), computed.events());
}

TEST(FrameAcquisitionPersistence, RegionsStayWithoutTheirBlock)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	const FrameAcquisition computed(t, focusedParameters(30, 20, 0, 8, 9, 9));

	Properties parameters;
	computed.configuration(&parameters);
	// Without a "beamformingRois" block, a load from parameters still computes regions equal to
	// the constructor's.
	parameters.deleteSubProperty("beamformingRois");
	FrameAcquisition fromParameters;
	fromParameters.configure(&parameters);
	ASSERT_NE(fromParameters.rois(), nullptr) << "computed regions";
	EXPECT_TRUE(*fromParameters.rois() == *computed.rois());

	Properties events = eventsForm(computed);
	events.deleteSubProperty("beamformingRois");
	FrameAcquisition fromEvents;
	fromEvents.configure(&events);
	// A load from events alone has nothing to compute regions from, so a fresh acquisition ends
	// with none.
	EXPECT_EQ(fromEvents.rois(), nullptr);
	FrameAcquisition withRegions = computed;
	// An acquisition that already has regions keeps them through an events-only load, so it stays
	// equal to computed.
	withRegions.configure(&events);
	ASSERT_NE(withRegions.rois(), nullptr) << "the previous regions";
	EXPECT_TRUE(withRegions == computed);
}

namespace
{
	// One refused value: the key, the text written into it, and the exact message expected both in
	// the log and from configureChecked.
	struct RefusedValue
	{
		const char* key;
		const char* text;
		std::string message;
	};

	// Prints key and text, so a failing instance shows which value was refused even though
	// instances are named by index.
	void PrintTo(const RefusedValue& c, std::ostream* os) { *os << c.key << " " << c.text; }

	class FrameAcquisitionPersistenceRefused : public testing::TestWithParam<RefusedValue>
	{
	};
}

// Parameters that would fault, compute nothing sensible or ask for unbounded work are refused
// before anything is computed: the acquisition stays as it was, nothing escapes, and the "events"
// blocks are read in their place when there are any.
TEST_P(FrameAcquisitionPersistenceRefused, KeepsTheAcquisitionAsItWasOrReadsTheEvents)
{
	const RefusedValue& c = GetParam();
	const Transducer t = Transducer::createLinear(32, 0.3);
	const FrameAcquisition before(t, planeWaveParameters(30, 0.2, 1, 3, 16, 16));
	Properties p;
	// A focused save into which the bad text is written. The target is a different, plane-wave
	// acquisition, so any partial update would show.
	FrameAcquisition(t, focusedParameters(30, 20, 0, 4, 9, 9)).configuration(&p);
	p.setParam(c.key, std::string(c.text));
	{
		FrameAcquisition target = before;
		LogCapture log;
		// No exception may escape, even for nan, inf or very large values.
		EXPECT_NO_THROW(target.configure(&p));
		// The reason alone, not followed by a complaint of incomplete properties.
		EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory, c.message));
		// Exactly one entry: the specific reason, with no incomplete-properties message after it.
		EXPECT_EQ(log.count(), 1);
		EXPECT_TRUE(target == before);
		ASSERT_TRUE(target.frameParameters());
		expectSameParameters(*target.frameParameters(), *before.frameParameters());

		// The caller is given the reason itself, for showing it where the change was made.
		FrameAcquisition checked = before;
		// A second copy receives the same reason as the return value and also stays unchanged.
		EXPECT_EQ(checked.configureChecked(&p), std::optional<std::string>(c.message));
		EXPECT_TRUE(checked == before);
	}
	{
		const FrameAcquisition given(t, divergingWaveParameters(25, 10, 0.3, 2, 2, 8, 8));
		Properties withEvents = eventsForm(given);
		// Writes the focused parameter form over the events-form save. The parameter form leaves
		// existing "events" blocks in place, so both forms are present.
		FrameAcquisition(t, focusedParameters(30, 20, 0, 4, 9, 9)).configuration(&withEvents);
		withEvents.setParam(c.key, std::string(c.text));
		FrameAcquisition target = before;
		LogCapture log;
		target.configure(&withEvents);
		EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory, c.message));
		EXPECT_EQ(log.count(), 1);
		// Once the parameters are refused, the events blocks are read, so the target ends with the
		// diverging events.
		EXPECT_EQ(target.events(), given.events());
	}
}

// Instances are named by index because several cases share a key and texts contain characters such
// as '-' and '.', which gtest names do not allow.
INSTANTIATE_TEST_SUITE_P(
    Values, FrameAcquisitionPersistenceRefused,
    testing::Values(
        RefusedValue{"maxTransmitAperture", "0", "maxTransmitAperture 0 is below 1 element; no events computed"},
        RefusedValue{"maxReceiveAperture", "-5", "maxReceiveAperture -5 is below 1 element; no events computed"},
        RefusedValue{"speedOfSound", "nan", "speedOfSound nan is not a finite value above 0; no events computed"},
        RefusedValue{"speedOfSound", "0", "speedOfSound 0 is not a finite value above 0; no events computed"},
        RefusedValue{"speedOfSound", "-1540000", "speedOfSound -1540000 is not a finite value above 0; no events computed"},
        RefusedValue{"speedOfSound", "inf", "speedOfSound inf is not a finite value above 0; no events computed"},
        RefusedValue{"endDepth", "0", "endDepth 0 is not a finite value above 0; no events computed"},
        RefusedValue{"endDepth", "-30", "endDepth -30 is not a finite value above 0; no events computed"},
        RefusedValue{"endDepth", "nan", "endDepth nan is not a finite value above 0; no events computed"},
        RefusedValue{"endDepth", "inf", "endDepth inf is not a finite value above 0; no events computed"},
        RefusedValue{"receiveSamplingFrequency", "nan",
                     "receiveSamplingFrequency nan is neither 0 nor a finite value above 0; no events computed"},
        RefusedValue{"receiveSamplingFrequency", "-40000000",
                     "receiveSamplingFrequency -40000000 is neither 0 nor a finite value above 0; no events computed"},
        RefusedValue{"receiveSamplingFrequency", "inf",
                     "receiveSamplingFrequency inf is neither 0 nor a finite value above 0; no events computed"},
        // Samples per line that no frame could hold, among them the overflows of the end-time scan.
        RefusedValue{"endDepth", "1e9",
                     "9740259741 samples per line (endDepth 1000000000 mm, speedOfSound 1540000 mm/s, pulseFrequency "
                     "5000000 Hz) are more than the 65536 supported; no events computed"},
        RefusedValue{"pulseFrequency", "1e30",
                     "5.844155844155845e+25 samples per line (endDepth 30 mm, speedOfSound 1540000 mm/s, "
                     "pulseFrequency 1e+30 Hz) are more than the 65536 supported; no events computed"},
        RefusedValue{"speedOfSound", "1e-30",
                     "4.5e+38 samples per line (endDepth 30 mm, speedOfSound 1e-30 mm/s, pulseFrequency 5000000 Hz) "
                     "are more than the 65536 supported; no events computed"},
        // Counts no sequence has.
        RefusedValue{"numberFocusedBeamsTotal", "4097", "4097 events per frame are more than the 4096 supported; no events computed"},
        RefusedValue{"numberFocusedBeamsTotal", "100000000",
                     "100000000 events per frame are more than the 4096 supported; no events computed"},
        RefusedValue{"eventType", "7", "Unknown eventType value 7 during configure"},
        // Values that describe no pulse: none at all, or one still being sent when the echo of the
        // end depth (2 x 30 mm at 1540000 mm/s, 3.896103896103896e-05 s) returns.
        RefusedValue{"pulseLength", "0", "pulseLength 0 is not a finite value above 0; no events computed"},
        RefusedValue{"pulseLength", "-2", "pulseLength -2 is not a finite value above 0; no events computed"},
        RefusedValue{"pulseLength", "inf", "pulseLength inf is not a finite value above 0; no events computed"},
        RefusedValue{"pulseLength", "nan", "pulseLength nan is not a finite value above 0; no events computed"},
        RefusedValue{"pulseLength", "1e6",
                     "A pulse of 1000000 cycles at 5000000 Hz lasts 0.2 s, longer than the 3.896103896103896e-05 s "
                     "an echo takes from endDepth 30 mm; no events computed"},
        RefusedValue{"pulseFrequency", "0", "pulseFrequency 0 is not a finite value above 0; no events computed"},
        RefusedValue{"pulseFrequency", "-5e6", "pulseFrequency -5000000 is not a finite value above 0; no events computed"},
        RefusedValue{"pulseFrequency", "nan", "pulseFrequency nan is not a finite value above 0; no events computed"},
        RefusedValue{"pulseFrequency", "1e-30",
                     "A pulse of 2 cycles at 1e-30 Hz lasts 1.9999999999999998e+30 s, longer than the "
                     "3.896103896103896e-05 s an echo takes from endDepth 30 mm; no events computed"},
        RefusedValue{"steeringAngle", "nan", "steeringAngle nan is not a finite value; no events computed"},
        RefusedValue{"focalDepth", "inf", "focalDepth inf is not a finite value above 0; no events computed"},
        // A focus on the array or behind it gives no beam direction.
        RefusedValue{"focalDepth", "0", "focalDepth 0 is not a finite value above 0; no events computed"},
        RefusedValue{"focalDepth", "-20", "focalDepth -20 is not a finite value above 0; no events computed"}),
    [](const testing::TestParamInfo<RefusedValue>& info) { return std::to_string(info.index); });

// A null pointer is a no-op for both reading and writing: nothing is logged and the acquisition is
// unchanged.
TEST(FrameAcquisitionPersistence, NoPropertiesObjectDoesNothing)
{
	FrameAcquisition a(Transducer::createLinear(32, 0.3), planeWaveParameters(30, 0.2, 1, 3, 16, 16));
	const FrameAcquisition copy = a;
	LogCapture log;
	a.configure(nullptr);
	a.configuration(nullptr);
	EXPECT_EQ(log.count(), 0);
	EXPECT_TRUE(a == copy);
}

TEST(FrameAcquisitionPersistence, EmptyPropertiesAreIncomplete)
{
	FrameAcquisition a;
	const Properties empty;
	LogCapture log;
	a.configure(&empty);
	// All eight common keys are listed, and no type-specific ones because there is no event type.
	// Three or more keys are joined by commas with "and" before the last.
	EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory,
	                         incomplete("\"eventType\", \"endDepth\", \"pulseFrequency\", \"pulseLength\", "
	                                    "\"speedOfSound\", \"maxTransmitAperture\", \"maxReceiveAperture\" and "
	                                    "\"receiveSamplingFrequency\"",
	                                    false)));
	EXPECT_EQ(log.count(), 1);
	// The acquisition stays equal to a default one.
	EXPECT_TRUE(a == FrameAcquisition());
}

// The frame-acquisition editor configures its acquisition from its defaults before it is given a
// transducer: complete focused parameters and no "transducer" block, on a transducer without
// elements. The parameters are stored (no beam has an origin, so there are no events), the blocks
// are applied, and nothing is refused.
TEST(FrameAcquisitionPersistence, FocusedParametersOnATransducerWithoutElementsAreStoredAndTheBlocksApplied)
{
	// Keys of every group are set, as the editor stores them, although only the focused ones
	// should be read.
	const double pi = 3.14159265358979323846;
	Properties p;
	p.setParam("endDepth", 20.0);
	p.setParam("pulseFrequency", 2e6);
	p.setParam("pulseLength", 2.0);
	p.setParam("speedOfSound", 1540000.0);
	p.setParam("maxTransmitAperture", 64);
	p.setParam("maxReceiveAperture", 64);
	p.setParam("receiveSamplingFrequency", 1e7);
	p.setParam("eventType", 0);
	p.setParam("focalDepth", 40.0);
	p.setParam("steeringAngle", 0.0);
	p.setParam("numberFocusedBeamsTotal", 16);
	p.setParam("planeAngleRange", pi / 6);
	p.setParam("virtualSourceDistance", 10.0);
	p.setParam("steeringAngleRange", pi / 6);
	p.setParam("numberApertures", 4);
	p.setParam("numberEventsPerAperture", 16);
	// The expected parameters: the focused values written above, with the other groups left as
	// focusedParameters sets them. This holds only if the plane-wave and diverging-wave keys in p
	// are not read.
	FrameParameters defaults = focusedParameters(20, 40, 0, 16, 64, 64);
	defaults.pulseFrequency = 2e6;
	defaults.receiveSamplingFrequency = 1e7;  // only the keys of the event type are read

	// Loads into a fresh acquisition and checks: no exception, no warning, the expected parameters
	// stored, and no events on a transducer without elements.
	const auto configured = [&](const Properties& from) {
		FrameAcquisition a;
		LogCapture log;
		EXPECT_NO_THROW(a.configure(&from));
		EXPECT_EQ(log.count(Velquari::Log::Warning), 0);
		EXPECT_TRUE(a.frameParameters());
		if (a.frameParameters())
			expectSameParameters(*a.frameParameters(), defaults);
		EXPECT_TRUE(a.events().empty());
		return a;
	};
	{
		SCOPED_TRACE("the defaults alone");
		const FrameAcquisition a = configured(p);
		// Equal to the constructor's result on an empty Transducer, so configure computes the same
		// geometry and metadata the constructor would.
		EXPECT_TRUE(a == FrameAcquisition(Transducer(), defaults)) << "as computed by the constructor";
		EXPECT_NE(a.frameGeometry().frameGeometry(), nullptr);
		// depthEnd follows the stored endDepth of 20.
		EXPECT_EQ(a.ultrasoundMetadata().depthEnd, 20.0);
	}
	{
		SCOPED_TRACE("with the blocks of another acquisition");
		const FrameAcquisition other(Transducer::createLinear(32, 0.3), focusedParameters(30, 20, 0.1, 8, 8, 8));
		Properties saved;
		other.configuration(&saved);
		// Copies three blocks of another acquisition into p; the checks below show they are
		// applied over the computed ones.
		for (const char* block : {"beamformingRois", "frameGeometry", "metadata"})
			p.addSubProperties(block, *saved.subProperties(block));
		const FrameAcquisition a = configured(p);
		ASSERT_NE(a.rois(), nullptr);
		EXPECT_TRUE(*a.rois() == *other.rois());
		ASSERT_NE(a.frameGeometry().frameGeometry(), nullptr);
		// Geometry is compared with isSimilar at zero tolerance.
		EXPECT_TRUE(a.frameGeometry().frameGeometry()->isSimilar(*other.frameGeometry().frameGeometry(), false, 0.0));
		EXPECT_TRUE(a.ultrasoundMetadata() == other.ultrasoundMetadata());
	}
}

// A probe with fewer elements than the apertures: the whole configuration is refused, so that the
// acquisition keeps a transducer and events that belong together, and the caller learns what
// does not fit.
TEST(FrameAcquisitionPersistence, TransducerNarrowerThanTheAperturesIsRefusedAsAWhole)
{
	// A 128-wide plane-wave acquisition on 128 elements; p then gets a 64-element transducer
	// block.
	const FrameAcquisition before(Transducer::createLinear(128, 0.3), planeWaveParameters(40, 0.3, 1, 11, 128, 128));
	Properties p;
	before.configuration(&p);
	Transducer::createLinear(64, 0.3).configuration(p.subProperties("transducer"));
	struct Case
	{
		int transmit;
		const char* message;
	};
	// Transmit is checked before receive: with both at 128 the message names transmit, and with
	// transmit at 64 the receive aperture still at 128 is named.
	for (const Case& c : {Case{128, "maxTransmitAperture 128 exceeds the transducer's 64 elements; no events computed"},
	                      Case{64, "maxReceiveAperture 128 exceeds the transducer's 64 elements; no events computed"}})
	{
		p.setParam("maxTransmitAperture", c.transmit);
		FrameAcquisition target = before;
		LogCapture log;
		EXPECT_EQ(target.configureChecked(&p), std::optional<std::string>(c.message));
		EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory, c.message));
		// The target keeps its 128 elements, because the transducer is not taken when the
		// parameters do not fit it.
		EXPECT_EQ(target.transducer().numElements(), 128);
		EXPECT_TRUE(target == before);
		expectSameParameters(*target.frameParameters(), *before.frameParameters());
	}

	// Apertures that fit are taken with the new probe.
	p.setParam("maxTransmitAperture", 64);
	p.setParam("maxReceiveAperture", 64);
	FrameAcquisition target = before;
	LogCapture log;
	EXPECT_EQ(target.configureChecked(&p), std::nullopt);
	EXPECT_EQ(log.count(), 0);
	EXPECT_EQ(target.transducer().numElements(), 64);
	EXPECT_EQ(target.events(),
	          FrameAcquisition(Transducer::createLinear(64, 0.3), planeWaveParameters(40, 0.3, 1, 11, 64, 64)).events());
}

// A refused transducer refuses the whole configuration: the parameters are not computed on the
// old probe in its place.
TEST(FrameAcquisitionPersistence, RefusedTransducerRefusesTheWhole)
{
	const FrameAcquisition before(Transducer::createLinear(32, 0.3), planeWaveParameters(30, 0.2, 1, 3, 16, 16));
	Properties p;
	FrameAcquisition(Transducer::createLinear(32, 0.3), planeWaveParameters(20, 0.1, 1, 5, 8, 8)).configuration(&p);
	// A negative pitch makes the transducer block invalid. The whole load is refused with the
	// transducer's own message, and the differing parameters in p are not applied either.
	p.subProperties("transducer")->setParam("pitch", -0.3);
	FrameAcquisition target = before;
	LogCapture log;
	EXPECT_EQ(target.configureChecked(&p),
	          std::optional<std::string>("Pitch -0.3 is invalid, a finite pitch above 0 is required."));
	EXPECT_EQ(log.count(), 1);
	EXPECT_TRUE(target == before);
	expectSameParameters(*target.frameParameters(), *before.frameParameters());
}

// The angle range of plane waves is an angle from 0 to a full turn, that of diverging waves one
// within a full turn either way (they may sweep backwards); their virtual source distance is finite.
TEST(FrameAcquisitionPersistence, AngleRangesOutsideAFullTurnAreRefused)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	const FrameAcquisition before(t, focusedParameters(30, 20, 0, 4, 9, 9));
	struct Case
	{
		FrameParameters parameters;
		const char* key;
		const char* text;
		const char* message;
	};
	const FrameParameters plane = planeWaveParameters(30, 0.2, 1, 3, 16, 16);
	const FrameParameters diverging = divergingWaveParameters(25, 10, 0.3, 2, 2, 8, 8);
	// 6.3 exceeds 2 pi (about 6.283), so it is refused, while 3.14 below is accepted.
	const Case cases[] = {
	    {plane, "planeAngleRange", "100", "planeAngleRange 100 rad is not a finite angle from 0 to 2 pi; no events computed"},
	    {plane, "planeAngleRange", "6.3", "planeAngleRange 6.3 rad is not a finite angle from 0 to 2 pi; no events computed"},
	    {plane, "planeAngleRange", "-0.1", "planeAngleRange -0.1 rad is not a finite angle from 0 to 2 pi; no events computed"},
	    {plane, "planeAngleRange", "nan", "planeAngleRange nan rad is not a finite angle from 0 to 2 pi; no events computed"},
	    {plane, "planeAngleRange", "inf", "planeAngleRange inf rad is not a finite angle from 0 to 2 pi; no events computed"},
	    {diverging, "steeringAngleRange", "nan",
	     "steeringAngleRange nan rad is not a finite angle from -2 pi to 2 pi; no events computed"},
	    {diverging, "steeringAngleRange", "-7",
	     "steeringAngleRange -7 rad is not a finite angle from -2 pi to 2 pi; no events computed"},
	    {diverging, "virtualSourceDistance", "inf",
	     "virtualSourceDistance inf is not a finite value above 0; no events computed"},
	    // A source on the array or in front of it: nothing diverges from behind the array.
	    {diverging, "virtualSourceDistance", "0", "virtualSourceDistance 0 is not a finite value above 0; no events computed"},
	    {diverging, "virtualSourceDistance", "-10",
	     "virtualSourceDistance -10 is not a finite value above 0; no events computed"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + " " + c.text);
		Properties p;
		FrameAcquisition(t, c.parameters).configuration(&p);
		p.setParam(c.key, std::string(c.text));
		FrameAcquisition target = before;
		LogCapture log;
		// Each bad angle or distance is refused with its own message and leaves the focused target
		// unchanged.
		EXPECT_EQ(target.configureChecked(&p), std::optional<std::string>(c.message));
		EXPECT_TRUE(target == before);
	}
	// A range of 0 (one straight wave) and of a half turn are angles, as is a backward sweep of
	// diverging waves.
	for (double range : {0.0, 3.14})
	{
		// 0 and 3.14 both lie within 0 to 2 pi; each load is accepted and computes three events.
		FrameParameters p = plane;
		p.planeWave.planeAngleRange = range;
		Properties stored;
		FrameAcquisition(t, p).configuration(&stored);
		FrameAcquisition target = before;
		EXPECT_EQ(target.configureChecked(&stored), std::nullopt) << range;
		EXPECT_EQ(target.events().size(), 3u);
	}
	FrameParameters backwards = diverging;
	// -0.3 lies within -2 pi to 2 pi, so the backward sweep is accepted and computes the four
	// events of these diverging parameters.
	backwards.divergingWave.steeringAngleRange = -0.3;
	Properties stored;
	FrameAcquisition(t, backwards).configuration(&stored);
	FrameAcquisition target = before;
	EXPECT_EQ(target.configureChecked(&stored), std::nullopt);
	EXPECT_EQ(target.events().size(), 4u);
}
