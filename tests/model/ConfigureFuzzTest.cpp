// Feeds random, truncated and mutated configurations to every value type's `configure`: none
// may crash, trip a sanitizer or throw anything but its documented exceptions, and each must be
// left in a state it can save again. Seeds are fixed, so every failure is reproducible.
#include "model/AcquisitionSequence.h"
#include "model/BeamformingRois.h"
#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "model/PulseEchoEvent.h"
#include "model/Transducer.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;

namespace
{
	// The only runtime_error message that is accepted, and only for types checked with
	// `mayThrowRoisError` set (BeamformingRois and FrameAcquisition). It is matched by exact text:
	// a message that differs in any character counts as a failure.
	const std::string kRoisError = "Failed to read all ROIs from properties";

	/// Drops every log message while alive: thousands of rejected configurations are expected.
	class SilentLog
	{
	public:
		// Installs a sink that ignores all five arguments and keeps the sink that `setSink`
		// returned, so the destructor can put it back. Copying is deleted so that the restore
		// happens exactly once.
		SilentLog() : m_previous(Log::setSink([](int, const std::string&, const std::string&, const std::string&, int) {})) {}
		~SilentLog() { Log::setSink(m_previous); }
		SilentLog(const SilentLog&) = delete;
		SilentLog& operator=(const SilentLog&) = delete;

	private:
		Log::Sink m_previous;
	};

	// Every draw of a case goes through this one engine, so the seed plus the order of calls fixes
	// the whole case. Adding or reordering a draw anywhere changes every later value for that
	// seed.
	class Random
	{
	public:
		explicit Random(std::uint64_t seed) : m_engine(seed) {}

		// Both bounds are inclusive, and `lo` must not exceed `hi`.
		int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_engine); }
		// Half-open range: `hi` itself is never drawn.
		double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_engine); }
		bool chance(double p) { return std::bernoulli_distribution(p)(m_engine); }
		template <class T>
		const T& pick(const std::vector<T>& values)
		{
			// `values` must not be empty; the index is drawn from 0 to size-1 inclusive.
			return values[std::size_t(uniform(0, int(values.size()) - 1))];
		}

	private:
		std::mt19937_64 m_engine;
	};

	/// Keys whose value sets how many elements, beams or events a frame acquisition computes,
	/// and the physical values that set its number of samples per line: mostly kept small when
	/// fuzzing acquisitions, so that many cases reach the computation.
	const std::set<std::string> kCountKeys{"numberElements",        "maxTransmitAperture", "maxReceiveAperture",
	                                       "numberFocusedBeamsTotal", "numberApertures",     "numberEventsPerAperture",
	                                       "numberEvents"};
	/// A physical value: mostly inside [lo, hi], else one of `edges`, among them those that make
	/// the number of samples per line huge (refused before any work).
	struct Physical
	{
		// Range used for ordinary draws. The `edges` texts are the odd values, including the empty
		// string.
		double lo, hi;
		std::vector<std::string> edges;
	};
	// Only these three keys are looked up by `forKey` when bounded. Other physical keys, such as
	// `pulseLength`, take the generic path.
	const std::vector<std::pair<std::string, Physical>> kPhysicalKeys{
	    {"endDepth", {1, 10, {"0", "-0", "-1", "nan", "inf", "-inf", "1e9", "1e308", ""}}},
	    {"pulseFrequency", {1e6, 3e6, {"0", "-0", "-1", "nan", "inf", "-inf", "1e30", ""}}},
	    {"speedOfSound", {1.2e6, 2e6, {"0", "-0", "-1", "nan", "inf", "-inf", "1e-30", "4.9e-324", ""}}}};

	/// Texts of values; `bounded` keeps work-sizing keys small.
	class Values
	{
	public:
		/// Each case draws how odd its values are, so that some cases pass every check of a
		/// type and reach its computation while others are mostly garbage.
		Values(Random& random, bool bounded)
		    : r(random), m_bounded(bounded), m_noise(random.pick(std::vector<double>{0.02, 0.1, 0.3}))
		{
		}

		/// Whether to produce an odd value (edge case, missing key, junk) this time.
		bool odd(double scale = 1) { return r.chance(std::min(1.0, m_noise * scale)); }

		// The text is made of 0 to 6 pieces, so it may be empty. Some pieces are non-ASCII or
		// invalid UTF-8 bytes.
		std::string junk()
		{
			// No digits, "inf" or "nan": junk never reads as a number, so it cannot make a count or a
			// physical value large.
			static const std::vector<std::string> pieces{"a", "Z", " ", "-", "+", ".", "e", "E", "x", "\t",
			                                             "\n", ",", ";", "<", "&", "\"", "'", "\xc3\xa9", "\xff",
			                                             "linear", "convex", "true", "()", "[", "]", "#"};
			std::string text;
			const int n = r.uniform(0, 6);
			for (int i = 0; i < n; ++i)
				text += r.pick(pieces);
			return text;
		}

		std::string anyInt()
		{
			// The edge values sit just inside and just outside the int range, or carry spaces,
			// signs, exponent, fraction or hex forms.
			static const std::vector<std::string> edges{"2147483647", "-2147483648", "2147483648", "-2147483649",
			                                            "99999999999999999999", "-0", "+3", " 4", "5 ", "1e3", "3.7",
			                                            "0x10", ""};
			if (odd())
				return r.pick(edges);
			// One odd() picks the full int range over the small one. With noise 0.1: an edge value
			// with chance 0.1, a full-range value 0.09, and -5..40 the rest. The lower bound is
			// written as -2147483647 - 1 so the expression stays an int.
			return std::to_string(odd() ? r.uniform(-2147483647 - 1, 2147483647) : r.uniform(-5, 40));
		}

		// Uses half the usual oddness. With noise 0.3, an edge value comes with chance 0.15;
		// otherwise 0.15 gives -2..0, and the rest 1..cap.
		std::string countInt(int cap)
		{
			static const std::vector<std::string> edges{"-2147483648", "-1000", "-1", "0", "-0", "3.7", "", "x"};
			if (odd(0.5))
				return r.pick(edges);
			return std::to_string(odd(0.5) ? r.uniform(-2, 0) : r.uniform(1, cap));
		}

		std::string anyDouble()
		{
			// Besides non-finite, overflowing and subnormal values, the list has texts that are
			// not numbers at all ("1e", "--1", "1.5.2").
			static const std::vector<std::string> edges{"nan",   "-nan",    "inf",  "-inf", "1e308",  "-1e308", "1e309",
			                                            "4.9e-324", "-0",   "0",    "1e-300", "-1",   "0.5",    "",
			                                            "1e",    "--1",     "1.5.2"};
			if (odd())
				return r.pick(edges);
			// `{}` formats a double in its shortest round-trip form.
			return fmt::format("{}", odd() ? r.real(-1e12, 1e12) : r.real(-100, 100));
		}

		std::string physical(const Physical& range)
		{
			// With noise 0.1, an edge value (possibly a huge sample count) comes 5% of the time.
			// Otherwise the value is uniform in [lo, hi).
			if (odd(0.5))
				return r.pick(range.edges);
			return fmt::format("{}", r.real(range.lo, range.hi));
		}

		/// A value for `key`: small counts and physical ranges when bounded, anything otherwise.
		std::string forKey(const std::string& key)
		{
			// Physical keys are matched before the junk branch. A bounded physical key therefore
			// never gets junk here, though `maybeSet` may still replace it.
			if (m_bounded)
				for (const auto& [name, range] : kPhysicalKeys)
					if (name == key)
						return physical(range);
			if (odd(0.25))
				return junk();
			// Event-count keys are capped at 4, the element, aperture and beam counts at 16. For
			// example, `numberEvents` goes through `countInt(4)` and yields at most "4" unless an
			// edge value is drawn.
			if (m_bounded && kCountKeys.count(key))
				return countInt(key == "numberApertures" || key == "numberEventsPerAperture" || key == "numberEvents" ? 4 : 16);
			// Reached for unbounded runs and for keys that are neither physical nor counts: an int
			// or a double text with equal chance.
			return r.chance(0.5) ? anyInt() : anyDouble();
		}

		// Joins `element()` results with single spaces. A length of 0 gives the empty string.
		std::string vector(int minLength, int maxLength, const std::function<std::string()>& element)
		{
			std::string text;
			const int n = r.uniform(minLength, maxLength);
			for (int i = 0; i < n; ++i)
				text += (i ? " " : "") + element();
			return text;
		}

		// Public so that generators can draw structure (block counts, choices) from the same
		// engine.
		Random& r;

	private:
		bool m_bounded;
		// Drawn once per case from {0.02, 0.1, 0.3}. It scales every `odd` call of that case.
		double m_noise;
	};

	// The key is left out with chance noise*(1-presence)/0.1. With presence 0.85: noise 0.1 gives
	// 0.15, noise 0.3 gives 0.45, noise 0.02 gives 0.03. If the key is set, junk replaces the
	// value with chance noise*0.25, and `value()` is then never called, so it makes no draws.
	void maybeSet(Values& v, Properties& p, const std::string& key, const std::function<std::string()>& value,
	              double presence = 0.85)
	{
		// `presence` is the chance of a key in the odder cases (noise 0.1).
		if (!v.odd((1 - presence) / 0.1))
			p.setParam(key, v.odd(0.25) ? v.junk() : value());
	}

	void randomTransducer(Values& v, Properties& p)
	{
		// Mostly the two lower-case names. Odd cases differ only in case or are empty.
		maybeSet(v, p, "type", [&] {
			return v.odd() ? v.r.pick(std::vector<std::string>{"Linear", "CONVEX", ""})
			               : v.r.pick(std::vector<std::string>{"linear", "convex"});
		}, 0.95);
		// Goes through `forKey`, so bounded runs keep the element count at 16 or below.
		maybeSet(v, p, "numberElements", [&] { return v.forKey("numberElements"); }, 0.95);
		maybeSet(v, p, "pitch", [&] { return v.odd() ? v.anyDouble() : fmt::format("{}", v.r.real(0.05, 1)); }, 0.95);
		maybeSet(v, p, "radiusCurvature", [&] { return v.odd() ? v.anyDouble() : fmt::format("{}", v.r.real(5, 80)); },
		         0.95);
	}

	void randomPulseEchoEvent(Values& v, Properties& p)
	{
		const auto number = [&] { return v.anyDouble(); };
		// Each of the transmit and receive blocks is present 85% of the time, so events without
		// one side occur.
		if (v.r.chance(0.85))
		{
			Properties* t = p.addSubProperties("transmit");
			for (const char* key : {"pulseFrequency", "pulseLength", "speedOfSound"})
				maybeSet(v, *t, key, number);
			for (const char* key : {"apertureFirst", "apertureLast", "eventType"})
				maybeSet(v, *t, key, [&] { return v.anyInt(); });
			for (const char* key : {"timeZeroPoint", "waveFiducial", "waveStart"})
				maybeSet(v, *t, key, [&] { return v.r.chance(0.7) ? v.vector(3, 3, number) : v.vector(0, 5, number); });
		}
		if (v.r.chance(0.85))
		{
			Properties* rx = p.addSubProperties("receive");
			for (const char* key : {"apertureFirst", "apertureLast"})
				maybeSet(v, *rx, key, [&] { return v.anyInt(); });
			for (const char* key : {"samplingFrequency", "startTime", "endTime"})
				maybeSet(v, *rx, key, number);
			// The mapping has 0 to 8 entries, unrelated to any aperture it may describe.
			maybeSet(v, *rx, "elementToChannelMapping", [&] { return v.vector(0, 8, [&] { return v.anyInt(); }); });
		}
	}

	void randomLayout(Values& v, Properties& p)
	{
		maybeSet(v, p, "axisSemantics", [&] {
			// The length range is [3,3], [3,5], [0,3] or [0,5]. Entries are mostly in -1..4, so
			// repeated and out-of-range axis numbers occur often.
			return v.vector(v.r.chance(0.6) ? 3 : 0, v.r.chance(0.6) ? 3 : 5, [&] {
				return v.r.chance(0.8) ? std::to_string(v.r.uniform(-1, 4)) : v.anyInt();
			});
		});
	}

	void randomRois(Values& v, Properties& p)
	{
		// Appends 0 to 4 `rois` blocks under `p`. Zero blocks is a valid case.
		const int n = v.r.uniform(0, 4);
		for (int i = 0; i < n; ++i)
		{
			Properties* block = p.addSubProperties("rois");
			maybeSet(v, *block, "points", [&] {
				const int pairs = v.r.uniform(0, 5);
				// For example, pairs = 3 gives 6 numbers, or 7 with chance 0.2, so odd point
				// counts are exercised.
				return v.vector(2 * pairs, 2 * pairs + (v.r.chance(0.2) ? 1 : 0), [&] { return v.anyDouble(); });
			});
			// A nested block that has the same name as the `points` param.
			if (v.r.chance(0.1))
				block->addSubProperties("points");
		}
	}

	void randomFrameAcquisition(Values& v, Properties& p)
	{
		if (v.r.chance(0.9))
			randomTransducer(v, *p.addSubProperties("transducer"));
		// Mostly 0..2, the event types built by `baseConfigurations`.
		maybeSet(v, p, "eventType", [&] { return v.odd() ? v.anyInt() : std::to_string(v.r.uniform(0, 2)); });
		for (const char* key :
		     {"endDepth", "pulseFrequency", "pulseLength", "speedOfSound", "maxTransmitAperture", "maxReceiveAperture",
		      "receiveSamplingFrequency", "focalDepth", "steeringAngle", "numberFocusedBeamsTotal", "planeAngleRange",
		      "numberApertures", "numberEventsPerAperture", "virtualSourceDistance", "steeringAngleRange", "numberEvents"})
			maybeSet(v, p, key, [&] { return v.forKey(key); }, key == std::string("numberEvents") ? 0.3 : 0.98);
		// Half the cases have no `events` blocks. The others have 0 to 4.
		const int events = v.r.chance(0.5) ? v.r.uniform(0, 4) : 0;
		for (int i = 0; i < events; ++i)
			randomPulseEchoEvent(v, *p.addSubProperties("events"));
		if (v.r.chance(0.3))
			randomRois(v, *p.addSubProperties("beamformingRois"));
		if (v.r.chance(0.3))
		{
			Properties* g = p.addSubProperties("frameGeometry");
			maybeSet(v, *g, "type", [&] {
				return v.r.pick(std::vector<std::string>{"linear", "convexSteered", "sector", "convex", "polar"});
			});
			// Each geometry key is present with presence 0.4, so most geometries are incomplete.
			for (const char* key : {"coordinateSystem", "width", "depth", "openingAngle", "shortRadius", "longRadius",
			                        "steeringAngle", "bottomCurvature"})
				maybeSet(v, *g, key, [&] { return v.anyDouble(); }, 0.4);
		}
		if (v.r.chance(0.3))
		{
			Properties* m = p.addSubProperties("metadata");
			for (const char* key : {"mode", "harmonic", "depthStart", "depthEnd", "numberOfLines", "samplesPerLine",
			                        "focalDepth", "transmitFrequency", "speedOfSound"})
				maybeSet(v, *m, key, [&] { return v.r.chance(0.5) ? v.anyInt() : v.anyDouble(); }, 0.5);
		}
	}

	void randomSequence(Values& v, Properties& p)
	{
		// Builds 0 to 3 acquisitions and 0 to 8 order entries. Indexes are mostly -1..4, so some
		// entries point past the acquisitions or are negative.
		const int acquisitions = v.r.uniform(0, 3);
		for (int i = 0; i < acquisitions; ++i)
			randomFrameAcquisition(v, *p.addSubProperties("frameAcquisitions"));
		const int entries = v.r.uniform(0, 8);
		for (int i = 0; i < entries; ++i)
		{
			Properties* entry = p.addSubProperties("eventOrder");
			const auto index = [&] { return v.r.chance(0.85) ? std::to_string(v.r.uniform(-1, 4)) : v.anyInt(); };
			maybeSet(v, *entry, "acquisitionIndex", index, 0.9);
			maybeSet(v, *entry, "eventIndex", index, 0.9);
		}
		maybeSet(v, p, "interEventDelays", [&] {
			// Delays are drawn independently of the number of order entries, so the counts often
			// disagree.
			return v.vector(0, 9, [&] { return v.r.chance(0.5) ? fmt::format("{}", v.r.real(0, 1)) : v.anyDouble(); });
		});
	}

	/// Random edits of a tree: new values (by key), removed keys, removed, duplicated and new blocks.
	void mutate(Values& v, Properties& p, int depth = 0)
	{
		for (const std::string& key : p.paramKeys())
		{
			// For each key: 8% a new value from `forKey`, which stays small when the Values are
			// bounded, otherwise 3% removal.
			if (v.r.chance(0.08))
				p.setParam(key, v.forKey(key));
			else if (v.r.chance(0.03))
				p.removeParam(key);
		}
		// Distinct names are collected first, so each name is handled once even when several
		// blocks share it.
		std::vector<std::string> names;
		for (const Properties* block : p.subPropertiesList())
			if (std::find(names.begin(), names.end(), block->name()) == names.end())
				names.push_back(block->name());
		for (const std::string& name : names)
		{
			if (v.r.chance(0.03))
			{
				p.deleteSubProperty(name);
				continue;
			}
			// The blocks are fetched only after deciding not to delete. The recursion walks this
			// list, taken before the duplicate is added, so a new copy is not itself mutated in
			// this pass.
			auto blocks = p.subPropertiesAll(name);
			if (v.r.chance(0.03))
				p.addSubProperties(name, *blocks[std::size_t(v.r.uniform(0, int(blocks.size()) - 1))]);
			for (Properties* block : blocks)
				if (depth < 6)
					mutate(v, *block, depth + 1);
		}
		if (v.r.chance(0.02))
			p.addSubProperties(v.junk());
	}

	template <class T>
	std::optional<std::string> configureFailure(T& object, const Properties& p, bool mayThrowRoisError)
	{
		try
		{
			// Exceptions not derived from std::exception are not caught here, so they leave the
			// test through gtest.
			object.configure(&p);
		}
		catch (const std::runtime_error& e)
		{
			// The runtime_error is accepted only when allowed and its text equals `kRoisError`.
			// Any other message is reported with its text.
			if (!mayThrowRoisError || e.what() != kRoisError)
				return std::string("unexpected std::runtime_error: ") + e.what();
			return std::nullopt;
		}
		catch (const std::exception& e)
		{
			return std::string("unexpected exception: ") + e.what();
		}
		// Whatever it accepted, it can save and compare.
		Properties saved;
		// The saved tree and the result of the self-comparison are discarded. Only a crash,
		// sanitizer report or exception here counts.
		object.configuration(&saved);
		(void)(object == object);
		return std::nullopt;
	}

	/// Configures a fresh object of each type from `p`; returns the first failure.
	std::optional<std::string> configureEveryType(const Properties& p)
	{
		{
			// Every type is configured from the same tree `p`. A type that finds none of its keys
			// must still neither fail nor throw.
			Transducer t;
			if (auto failure = configureFailure(t, p, false))
				return "Transducer: " + *failure;
			// The element count must be either zero or at least two.
			if (t.numElements() != 0 && t.numElements() < 2)
				return "Transducer accepted " + std::to_string(t.numElements()) + " elements";
		}
		{
			PulseEchoEvent e;
			if (auto failure = configureFailure(e, p, false))
				return "PulseEchoEvent: " + *failure;
		}
		{
			ChannelDataLayout l;
			if (auto failure = configureFailure(l, p, false))
				return "ChannelDataLayout: " + *failure;
			// Each of the three axis indexes must be 0, 1 or 2.
			if (l.channelsAxisIndex() > 2 || l.fastTimeAxisIndex() > 2 || l.slowTimeAxisIndex() > 2)
				return std::string("ChannelDataLayout accepted a layout that is no permutation");
		}
		{
			BeamformingRois b;
			if (auto failure = configureFailure(b, p, true))
				return "BeamformingRois: " + *failure;
		}
		{
			FrameAcquisition a;
			if (auto failure = configureFailure(a, p, true))
				return "FrameAcquisition: " + *failure;
			// Events and elements above 4096 count as failures, which keeps accepted acquisitions
			// small.
			if (a.events().size() > 4096 || a.transducer().numElements() > 4096)
				return "FrameAcquisition took " + std::to_string(a.events().size()) + " events on " +
				       std::to_string(a.transducer().numElements()) + " elements";
		}
		{
			AcquisitionSequence s;
			if (auto failure = configureFailure(s, p, false))
				return "AcquisitionSequence: " + *failure;
			// A sequence is either empty or consistent: a copy runs every check.
			if (s.numFrameAcquisitions() > 0)
			{
				try
				{
					// The copy is discarded: only whether constructing it throws matters.
					AcquisitionSequence copy(s);
				}
				catch (const std::exception& e)
				{
					return std::string("AcquisitionSequence kept an inconsistent configuration: ") + e.what();
				}
			}
		}
		return std::nullopt;
	}

	/// Valid configurations to start from.
	std::vector<Properties> baseConfigurations()
	{
		FrameParameters focused;
		focused.eventType = EventType::Focused;
		focused.endDepth = 10;
		focused.pulseFrequency = 5e6;
		focused.pulseLength = 2;
		focused.speedOfSound = 1540e3;
		focused.maxTransmitAperture = 4;
		focused.maxReceiveAperture = 6;
		focused.receiveSamplingFrequency = 20e6;
		// Plane and diverging copy this, so they keep the focused values. Diverging also keeps
		// plane's `planeWave`.
		focused.focused = {8, 0.1, 4};
		FrameParameters plane = focused;
		plane.eventType = EventType::PlaneWave;
		plane.endDepth = 5;
		plane.planeWave = {0.3, 2, 2};
		FrameParameters diverging = plane;
		diverging.eventType = EventType::DivergingWave;
		diverging.divergingWave = {10, 0.3, 1, 2};

		const Transducer linear = Transducer::createLinear(12, 0.3);
		const Transducer convex = Transducer::createConvex(12, 0.3, 30);
		std::vector<FrameAcquisition> acquisitions{FrameAcquisition(linear, focused), FrameAcquisition(convex, focused),
		                                           FrameAcquisition(linear, plane), FrameAcquisition(convex, diverging)};
		// A copy of the plane-wave acquisition with its first event changed. `at(0)` throws if
		// that acquisition has no events.
		FrameAcquisition edited = acquisitions[2];
		edited.events().at(0).receive.startTime = 1e-6;  // saved as "events" blocks
		acquisitions.push_back(edited);

		std::vector<Properties> bases;
		// Appends an empty tree and writes one object's configuration into it, so each base holds
		// a single object.
		const auto add = [&](const Configurable& c) {
			bases.emplace_back();
			c.configuration(&bases.back());
		};
		for (const auto& a : acquisitions)
			add(a);
		add(linear);
		add(convex);
		// A lone event, taken from the focused linear acquisition.
		add(acquisitions[0].events().at(1));
		add(ChannelDataLayout(ChannelDataLayout::Axis::SlowTime, ChannelDataLayout::Axis::Channels,
		                      ChannelDataLayout::Axis::FastTime));
		add(*acquisitions[2].rois());
		// Three acquisitions, each with a count, an ensemble mode and an optional delay. The
		// nullopt entry saves with no delay value.
		add(AcquisitionSequence({acquisitions[0], FrameAcquisition(linear, plane), edited}, {2, 1, 1},
		                        {AcquisitionSequence::EnsembleMode::PerEvent, AcquisitionSequence::EnsembleMode::PerFrame,
		                         AcquisitionSequence::EnsembleMode::PerEvent},
		                        {0.001, std::nullopt, 0.0}));
		add(AcquisitionSequence(linear, {acquisitions[0].events().at(0), acquisitions[0].events().at(1)}, {0, 0},
		                        {std::nullopt, 0.5}));
		return bases;
	}
}

TEST(ConfigureFuzz, BaseConfigurationsLoad)
{
	SilentLog silent;
	// Every base, fed to every type, must load without failure.
	for (const Properties& p : baseConfigurations())
	{
		const auto failure = configureEveryType(p);
		// gtest evaluates the streamed message only when the expectation fails, so `*failure` is
		// never read from an empty optional.
		EXPECT_FALSE(failure) << *failure << "\n" << p.toXml();
	}
}

TEST(ConfigureFuzz, RandomTreesOfEveryType)
{
	SilentLog silent;
	using Generator = void (*)(Values&, Properties&);
	// Each generator runs with seeds 1 to 1000, the same seeds for every generator.
	const std::vector<std::pair<const char*, Generator>> generators{
	    {"Transducer", randomTransducer}, {"PulseEchoEvent", randomPulseEchoEvent},
	    {"ChannelDataLayout", randomLayout}, {"BeamformingRois", randomRois},
	    {"FrameAcquisition", randomFrameAcquisition}, {"AcquisitionSequence", randomSequence}};
	for (const auto& [name, generate] : generators)
		for (std::uint64_t seed = 1; seed <= 1000; ++seed)
		{
			Random random(seed);
			// Bounded values keep counts and physical values small, so many cases reach the
			// computation.
			Values values(random, true);
			Properties p;
			generate(values, p);
			if (const auto failure = configureEveryType(p))
				FAIL() << name << " seed " << seed << ": " << *failure << "\n" << p.toXml();
		}
}

TEST(ConfigureFuzz, UnboundedValuesForTypesThatComputeNothing)
{
	SilentLog silent;
	// Unbounded values are used here because these four types compute nothing that grows with
	// counts. The four generators write into one tree.
	for (std::uint64_t seed = 1; seed <= 3000; ++seed)
	{
		Random random(seed);
		Values values(random, false);
		Properties p;
		randomTransducer(values, p);
		randomPulseEchoEvent(values, p);
		randomLayout(values, p);
		randomRois(values, p);
		Transducer t;
		PulseEchoEvent e;
		ChannelDataLayout l;
		BeamformingRois b;
		// The types are tried in order, and the first failure stops the rest.
		std::optional<std::string> failure = configureFailure(t, p, false);
		if (!failure)
			failure = configureFailure(e, p, false);
		if (!failure)
			failure = configureFailure(l, p, false);
		if (!failure)
			failure = configureFailure(b, p, true);
		if (failure)
			FAIL() << "seed " << seed << ": " << *failure << "\n" << p.toXml();
	}
}

// Any count and any value, as a small file may hold them: every acquisition and sequence either
// computes within the limits or is refused before any work, so the whole run stays short.
TEST(ConfigureFuzz, UnboundedValuesForAcquisitionsAndSequences)
{
	SilentLog silent;
	for (std::uint64_t seed = 1; seed <= 2000; ++seed)
	{
		Random random(seed);
		Values values(random, false);
		Properties p;
		// Every fourth seed builds a sequence; the others build a lone acquisition.
		if (seed % 4 == 0)
			randomSequence(values, p);
		else
			randomFrameAcquisition(values, p);
		if (const auto failure = configureEveryType(p))
			FAIL() << "seed " << seed << ": " << *failure << "\n" << p.toXml();
	}
}

TEST(ConfigureFuzz, MutatedValidConfigurations)
{
	SilentLog silent;
	const auto bases = baseConfigurations();
	for (std::size_t b = 0; b < bases.size(); ++b)
		for (std::uint64_t seed = 1; seed <= 150; ++seed)
		{
			// seed*1000+b gives each base and seed its own engine seed, as long as there are fewer
			// than 1000 bases.
			Random random(seed * 1000 + b);
			Values values(random, true);
			// Copied, so every case starts from the unmutated base.
			Properties p = bases[b];
			mutate(values, p);
			if (const auto failure = configureEveryType(p))
				FAIL() << "base " << b << " seed " << seed << ": " << *failure << "\n" << p.toXml();
		}
}

TEST(ConfigureFuzz, TruncatedXml)
{
	SilentLog silent;
	for (const Properties& base : baseConfigurations())
	{
		const std::string xml = base.toXml();
		// This tries about 400 prefixes per text. A 12000-character XML gives step 30; texts under
		// 800 characters give step 1. Length 0 is tried, the full text is not.
		const std::size_t step = std::max<std::size_t>(1, xml.size() / 400);
		for (std::size_t length = 0; length < xml.size(); length += step)
		{
			const std::string text = xml.substr(0, length);
			const auto parsed = Properties::fromXml(text);
			// Prefixes that do not parse are skipped. Only trees read from a prefix reach
			// configure.
			if (!parsed)
				continue;
			if (const auto failure = configureEveryType(*parsed))
				FAIL() << "length " << length << ": " << *failure << "\n" << text;
		}
	}
}

TEST(ConfigureFuzz, MutatedXmlText)
{
	SilentLog silent;
	const auto bases = baseConfigurations();
	// No digits are inserted, so counts and depths grow at most tenfold per edited digit.
	const std::string inserts = "<>/\"'&;= \n!?-abcxyz";
	int parsedCount = 0;
	for (std::size_t b = 0; b < bases.size(); ++b)
	{
		const std::string xml = bases[b].toXml();
		for (std::uint64_t seed = 1; seed <= 150; ++seed)
		{
			// A different multiplier from the tree mutation test, so the two tests draw different
			// cases.
			Random random(seed * 7919 + b);
			std::string text = xml;
			const int edits = random.uniform(1, 3);
			// Makes 1 to 3 edits, stopping early if the text becomes empty, which keeps the index
			// range below valid.
			for (int i = 0; i < edits && !text.empty(); ++i)
			{
				const std::size_t at = std::size_t(random.uniform(0, int(text.size()) - 1));
				switch (random.uniform(0, 2))
				{
					// Erases 1 to 4 characters; `erase` stops at the end of the text.
					case 0: text.erase(at, std::size_t(random.uniform(1, 4))); break;
					case 1: text[at] = inserts[std::size_t(random.uniform(0, int(inserts.size()) - 1))]; break;
					default: text.insert(at, 1, inserts[std::size_t(random.uniform(0, int(inserts.size()) - 1))]); break;
				}
			}
			std::string error;
			// `error` is filled on failure but not checked. Unparsable texts are just skipped.
			const auto parsed = Properties::fromXml(text, &error);
			if (!parsed)
				continue;
			++parsedCount;
			// What was read writes back to the same tree.
			const auto again = Properties::fromXml(parsed->toXml());
			ASSERT_TRUE(again) << text;
			ASSERT_TRUE(*again == *parsed) << text;
			if (const auto failure = configureEveryType(*parsed))
				FAIL() << "base " << b << " seed " << seed << ": " << *failure << "\n" << text;
		}
	}
	// At least one mutated text must parse, or configure would never be tested here.
	EXPECT_GT(parsedCount, 0);
}

TEST(ConfigureFuzz, TokenSoupXml)
{
	SilentLog silent;
	const std::vector<std::string> tokens{
	    "<properties>", "<properties name=\"x\">", "</properties>", "<param name=\"", "\">", "</param>",
	    "<property name=\"", "</property>", "numberElements", "type", "pitch", "linear", "transducer",
	    "frameAcquisitions", "eventOrder", "acquisitionIndex", "eventIndex", "interEventDelays", "rois", "points",
	    "axisSemantics", "transmit", "receive", "events", "eventType", "0", "1", "2", "-1", "nan", " ", "<", ">", "&",
	    "&amp;", "&#0;", "&#x41;", "&bogus;", "\"", "'", "/", "<!--", "-->", "<![CDATA[", "]]>", "<?xml version=\"1.0\"?>",
	    "<!DOCTYPE x>", "\xff", "\xc3", std::string(1, '\0')};
	for (std::uint64_t seed = 1; seed <= 4000; ++seed)
	{
		Random random(seed);
		std::string text;
		const int n = random.uniform(0, 40);
		for (int i = 0; i < n; ++i)
			text += random.chance(0.9) ? random.pick(tokens) : std::string(1, char(random.uniform(0, 255)));
		const auto parsed = Properties::fromXml(text);
		if (!parsed)
			continue;
		const auto again = Properties::fromXml(parsed->toXml());
		ASSERT_TRUE(again) << text;
		ASSERT_TRUE(*again == *parsed) << text;
		if (const auto failure = configureEveryType(*parsed))
			FAIL() << "seed " << seed << ": " << *failure << "\n" << text;
	}
}

namespace
{
	// Mostly names the types read, plus an empty name, one with a space and one with an entity.
	const std::vector<std::string> kXmlNames{
	    "transducer", "type", "numberElements", "pitch", "radiusCurvature", "transmit", "receive", "pulseFrequency",
	    "speedOfSound", "apertureFirst", "apertureLast", "eventType", "timeZeroPoint", "waveFiducial",
	    "elementToChannelMapping", "axisSemantics", "rois", "points", "endDepth", "maxTransmitAperture",
	    "maxReceiveAperture", "focalDepth", "numberFocusedBeamsTotal", "planeAngleRange", "numberApertures",
	    "numberEventsPerAperture", "numberEvents", "events", "beamformingRois", "frameGeometry", "metadata",
	    "frameAcquisitions", "eventOrder", "acquisitionIndex", "eventIndex", "interEventDelays", "", "a b", "&amp;"};

	/// XML text of a random tree in the host's form, with names and values our types read; a
	/// few pieces are then replaced by stray markup.
	std::string randomXmlBlock(Values& v, int depth)
	{
		std::string xml;
		// Up to 6 children near the root, and at most 2 from depth 3 on. Nesting happens only
		// below depth 4, which bounds the size of the tree.
		const int n = v.r.uniform(0, depth < 3 ? 6 : 2);
		for (int i = 0; i < n; ++i)
		{
			const std::string& name = v.r.pick(kXmlNames);
			if (depth < 4 && v.r.chance(0.35))
				xml += "<property name=\"" + name + "\">" + randomXmlBlock(v, depth + 1) + "</property>";
			else
			{
				// 30% of values are space-separated lists of 0 to 6 texts for the same key.
				std::string value = v.r.chance(0.3) ? v.vector(0, 6, [&] { return v.forKey(name); }) : v.forKey(name);
				// Markup in values must be escaped; unescaped it makes the text malformed.
				if (v.r.chance(0.9))
					for (std::size_t at = 0; (at = value.find_first_of("<&", at)) != std::string::npos; at += 4)
						value.replace(at, 1, value[at] == '<' ? "&lt;" : "&amp;");
				xml += "<param name=\"" + name + "\">" + value + "</param>";
			}
		}
		return xml;
	}
}

TEST(ConfigureFuzz, RandomlyStructuredXml)
{
	SilentLog silent;
	const std::vector<std::string> strays{"<", ">", "</param>", "<property name=\"x\">", "&", "\"", "<!-- c -->",
	                                      "<![CDATA[1]]>", "&#65;", "&bogus;", ""};
	int parsedCount = 0;
	for (std::uint64_t seed = 1; seed <= 3000; ++seed)
	{
		Random random(seed);
		Values values(random, true);
		// 20% of texts start with an XML declaration. All texts are wrapped in one named root
		// block.
		std::string text = (random.chance(0.2) ? "<?xml version=\"1.0\"?>" : "") + std::string("<properties name=\"p\">") +
		                   randomXmlBlock(values, 0) + "</properties>";
		if (random.chance(0.3))
			text.insert(std::size_t(random.uniform(0, int(text.size()))), random.pick(strays));
		const auto parsed = Properties::fromXml(text);
		if (!parsed)
			continue;
		++parsedCount;
		const auto again = Properties::fromXml(parsed->toXml());
		ASSERT_TRUE(again) << text;
		ASSERT_TRUE(*again == *parsed) << text;
		if (const auto failure = configureEveryType(*parsed))
			FAIL() << "seed " << seed << ": " << *failure << "\n" << text;
	}
	// Most texts are well formed, or configure would never be reached.
	EXPECT_GT(parsedCount, 1500);
}
