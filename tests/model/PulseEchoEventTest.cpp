/*
 * Checks PulseEchoEvent against hand-worked and independently computed results. Each of the three
 * factories picks its transmit and receive apertures as the elements nearest an origin, and fills
 * in a receive channel mapping, a wave geometry and a time-zero point. The tests then compare the
 * delays from Transmit::calculateDelays with delays derived directly from the geometry. They also
 * cover equality, copying and the Properties and XML persistence that configuration() writes and
 * configure() reads back. A LogCapture is opened just before each call under test, so its count
 * and contains checks see only the messages logged by that call.
 */
#include "model/PulseEchoEvent.h"

#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::LogCapture;

namespace
{
	// Positions from Transducer are in millimetres, so this value in mm/s makes calculateDelays
	// return seconds: a path difference of 1.54 mm gives a delay of 1 µs.
	constexpr double kSpeedOfSound = 1540e3;  // mm/s
	// The log category and message texts must match the implementation character for character,
	// because LogCapture::contains compares the full strings.
	const std::string kCategory = "PulseEchoEvent";
	const std::string kEmptyAperture = "empty aperture requested";
	const std::string kNegativeDelays = "There are negative delays, this might be unsupported by the ultrasound hardware";
	const std::string kNoZeroDelay = "There is no zero delay, this might lead to shift in zero time";

	/// The `n` nearest elements picked one at a time (ties to the lower index); returns the
	/// lowest and highest index picked.
	std::pair<int, int> nearestElementsBruteForce(const Transducer& t, const Eigen::Vector3d& point, int n)
	{
		// Independent reference for the factories' aperture choice. Each round scans every element
		// not yet taken and keeps the closest one; the strict < leaves the lower index in place on
		// a tie. Example: 8 elements at pitch 1 lie at -3.5 … 3.5, so for point 0 and n = 3 the
		// picks are 3 (tie with 4), then 4, then 2 (tie with 5), which returns {2, 4}.
		const auto e = t.elementPositions();
		const int count = int(e.size());
		if (n >= count)
			return {0, count - 1};
		std::vector<bool> taken(e.size(), false);
		// Starting outside the index range lets the first pick set both bounds.
		int lowest = count;
		int highest = -1;
		for (int k = 0; k < n; ++k)
		{
			int best = -1;
			for (int i = 0; i < count; ++i)
				if (!taken[i] && (best < 0 || (e[i] - point).norm() < (e[best] - point).norm()))
					best = i;
			taken[best] = true;
			lowest = std::min(lowest, best);
			highest = std::max(highest, best);
		}
		return {lowest, highest};
	}

	using Factory = std::function<PulseEchoEvent(const Transducer&, const Eigen::Vector3d&, int, int)>;

	// Pairs a factory with the event type it should produce and a label for failure messages, so
	// aperture tests can run once per event type.
	struct NamedFactory
	{
		const char* name;
		EventType type;
		Factory create;
	};

	// Each lambda places the focus, the angle or the virtual source at a fixed offset from the
	// origin. The aperture tests expect the same aperture from all three, so the aperture may
	// depend only on the origin and the sizes. The table is built once and shared by every test.
	const std::vector<NamedFactory>& factories()
	{
		static const std::vector<NamedFactory> all = {
		    {"focused", EventType::Focused,
		     [](const Transducer& t, const Eigen::Vector3d& o, int nTx, int nRx) {
			     return PulseEchoEvent::createFocused(t, o, o + Eigen::Vector3d(2, 30, 0), nTx, nRx);
		     }},
		    {"plane wave", EventType::PlaneWave,
		     [](const Transducer& t, const Eigen::Vector3d& o, int nTx, int nRx) {
			     return PulseEchoEvent::createPlaneWave(t, o, 0.2, nTx, nRx);
		     }},
		    {"diverging wave", EventType::DivergingWave,
		     [](const Transducer& t, const Eigen::Vector3d& o, int nTx, int nRx) {
			     return PulseEchoEvent::createDivergingWave(t, o, o + Eigen::Vector3d(-1, -15, 0), nTx, nRx);
		     }},
		};
		return all;
	}

	/// An event with every field away from its default.
	PulseEchoEvent fullEvent()
	{
		// Starts from a default event and changes every field, so equality, copy and persistence
		// tests notice any field that gets dropped.
		PulseEchoEvent e;
		e.transmit.pulseFrequency = 5.2e6;
		e.transmit.pulseLength = 1.5;
		e.transmit.speedOfSound = 1540e3;
		e.transmit.apertureFirst = 3;
		e.transmit.apertureLast = 34;
		e.transmit.eventType = EventType::DivergingWave;
		e.transmit.timeZeroPoint = Eigen::Vector3d(0.1, -0.2, 0);
		// Values such as 1/3 and 1e-7 have no short decimal form, so an exact round trip through
		// text shows that they are written at full precision.
		e.transmit.waveFiducial = Eigen::Vector3d(1.0 / 3, -12.5, 0.7);
		e.transmit.waveStart = Eigen::Vector3d(-0.15, 0, 1e-7);
		e.receive.apertureFirst = 2;
		e.receive.apertureLast = 5;
		e.receive.samplingFrequency = 20.832e6;
		e.receive.startTime = 1e-6 / 3;
		e.receive.endTime = 7.5e-5;
		// A permutation rather than 0..3, so a mapping that was reordered or rebuilt would not
		// compare equal.
		e.receive.elementToChannelMapping = {2, 3, 0, 1};
		return e;
	}

	// Writes the event into Properties, serialises that to XML, parses it again and configures a
	// fresh event from the result.
	PulseEchoEvent roundTripThroughXml(const PulseEchoEvent& in)
	{
		Properties p;
		in.configuration(&p);
		std::string error;
		const auto back = Properties::fromXml(p.toXml(), &error);
		// A parse failure is reported with the parser's error text. The default event is then
		// returned, so the caller's equality check fails instead of dereferencing an empty result.
		EXPECT_TRUE(back) << error;
		PulseEchoEvent out;
		if (back)
			out.configure(back.get());
		return out;
	}
}

TEST(PulseEchoEvent, DefaultsAndId)
{
	const PulseEchoEvent e;
	EXPECT_EQ(e.id(), "PulseEchoEvent");
	EXPECT_EQ(e.transmit.apertureFirst, 0);
	// A last index below the first is an empty aperture; the default event has no elements in
	// either aperture.
	EXPECT_EQ(e.transmit.apertureLast, -1);
	EXPECT_EQ(e.transmit.eventType, EventType::Focused);
	EXPECT_EQ(e.receive.apertureFirst, 0);
	EXPECT_EQ(e.receive.apertureLast, -1);
	EXPECT_TRUE(e.receive.elementToChannelMapping.empty());
	// The numeric values are pinned because configuration() stores eventType as an integer (a
	// diverging wave is written as 2).
	EXPECT_EQ(int(EventType::Focused), 0);
	EXPECT_EQ(int(EventType::PlaneWave), 1);
	EXPECT_EQ(int(EventType::DivergingWave), 2);
}

TEST(PulseEchoEvent, ApertureExamplesOnEightElements)
{
	// Elements sit at x = i - 3.5 for i = 0 … 7. In the second case the point 0.5 hits element 4
	// exactly, and elements 3 and 5 then tie at distance 1. A size of 20 is clamped to the whole
	// array. The same size is passed for transmit and receive, so both apertures must agree.
	const Transducer t = Transducer::createLinear(8, 1);
	struct Case
	{
		Eigen::Vector3d point;
		int size;
		int first;
		int last;
	};
	const Case cases[] = {
	    {{0, 0, 0}, 3, 2, 4},      // 3 and 4 at 0.5, 2 and 5 at 1.5: the tie goes to the lower index
	    {{0.5, 0, 0}, 3, 3, 5},
	    {{0, 0, 0}, 1, 3, 3},      // 3 and 4 tie
	    {{0, 0, 0}, 8, 0, 7},
	    {{0, 0, 0}, 20, 0, 7},
	    {{-100, 0, 0}, 3, 0, 2},
	    {{100, 5, 0}, 3, 5, 7},
	    {{-3.5, 10, 0}, 2, 0, 1},  // exactly over element 0: 0 then 1
	};
	for (const Case& c : cases)
		for (const NamedFactory& f : factories())
		{
			const PulseEchoEvent e = f.create(t, c.point, c.size, c.size);
			EXPECT_EQ(e.transmit.apertureFirst, c.first) << f.name << " at " << c.point.transpose() << " size " << c.size;
			EXPECT_EQ(e.transmit.apertureLast, c.last) << f.name << " at " << c.point.transpose() << " size " << c.size;
			EXPECT_EQ(e.receive.apertureFirst, c.first) << f.name;
			EXPECT_EQ(e.receive.apertureLast, c.last) << f.name;
		}
}

TEST(PulseEchoEvent, AperturesMatchBruteForceNearestElements)
{
	// Convex arrays are included because their elements are not on a line, so the nearest set is
	// not obvious. The sizes include 1, the full count and counts beyond it.
	const Transducer transducers[] = {Transducer::createLinear(128, 0.3), Transducer::createConvex(128, 0.3, 40),
	                                  Transducer::createConvex(64, 0.5, 60), Transducer::createLinear(9, 1)};
	const std::pair<int, int> sizes[] = {{1, 7}, {2, 128}, {7, 32}, {32, 2}, {64, 200}, {127, 1}, {200, 64}};
	for (const Transducer& t : transducers)
		for (double x = -25; x <= 25; x += 1.37)
			for (double y : {0.0, 5.0, -3.0})
				for (const auto& [nTx, nRx] : sizes)
				{
					const Eigen::Vector3d origin(x, y, 0);
					const PulseEchoEvent e = PulseEchoEvent::createDivergingWave(t, origin, origin + Eigen::Vector3d(0, -10, 0), nTx, nRx);
					const auto tx = nearestElementsBruteForce(t, origin, nTx);
					const auto rx = nearestElementsBruteForce(t, origin, nRx);
					const std::string where = "N=" + std::to_string(t.numElements()) + " convex=" +
					                          std::to_string(t.isConvex()) + " x=" + std::to_string(x) +
					                          " y=" + std::to_string(y) + " nTx=" + std::to_string(nTx) +
					                          " nRx=" + std::to_string(nRx);
					EXPECT_EQ(e.transmit.apertureFirst, tx.first) << where;
					EXPECT_EQ(e.transmit.apertureLast, tx.second) << where;
					EXPECT_EQ(e.receive.apertureFirst, rx.first) << where;
					EXPECT_EQ(e.receive.apertureLast, rx.second) << where;
					// Span checks: the chosen aperture is a contiguous block of exactly min(n, N)
					// elements, so the nearest elements never leave a gap.
					EXPECT_EQ(e.transmit.apertureLast - e.transmit.apertureFirst + 1, std::min(nTx, t.numElements())) << where;
					EXPECT_EQ(e.receive.apertureLast - e.receive.apertureFirst + 1, std::min(nRx, t.numElements())) << where;
				}
}

TEST(PulseEchoEvent, ChannelIsElementIndexModuloReceiveSize)
{
	// Elements are at i - 7.5. From x = -1, elements 6 and 7 tie at 0.5 and are taken first, then
	// 5 and 8 tie at 1.5. That gives [5, 8] and channels 5%4, 6%4, 7%4, 8%4 = 1, 2, 3, 0.
	const Transducer t = Transducer::createLinear(16, 1);
	const PulseEchoEvent e = PulseEchoEvent::createFocused(t, {-1, 0, 0}, {-1, 20, 0}, 2, 4);
	EXPECT_EQ(e.receive.apertureFirst, 5);
	EXPECT_EQ(e.receive.apertureLast, 8);
	EXPECT_EQ(e.receive.elementToChannelMapping, (std::vector<std::int32_t>{1, 2, 3, 0}));

	const Transducer wide = Transducer::createConvex(128, 0.3, 40);
	// An nRx of 300 exceeds the 128 elements, so the aperture is the whole array and each channel
	// equals its element index.
	for (int nRx : {1, 3, 32, 64, 128, 300})
		for (double x : {-17.0, -2.2, 0.0, 9.1})
		{
			const PulseEchoEvent ev = PulseEchoEvent::createPlaneWave(wide, {x, 0, 0}, 0.1, 16, nRx);
			const auto& mapping = ev.receive.elementToChannelMapping;
			ASSERT_EQ(int(mapping.size()), ev.receive.apertureLast - ev.receive.apertureFirst + 1);
			for (std::size_t k = 0; k < mapping.size(); ++k)
				EXPECT_EQ(mapping[k], (ev.receive.apertureFirst + int(k)) % nRx) << "nRx=" << nRx << " x=" << x << " k=" << k;
		}
}

TEST(PulseEchoEvent, FactoriesSetWaveAndLeaveTimingToTheCaller)
{
	const Transducer t = Transducer::createLinear(64, 0.3);
	const Eigen::Vector3d origin(1.2, 0, 0);
	const Eigen::Vector3d focus(3, 40, 0);
	const Eigen::Vector3d source(-2, -12, 0);
	const double angle = -0.25;

	const PulseEchoEvent focused = PulseEchoEvent::createFocused(t, origin, focus, 16, 32);
	const PulseEchoEvent plane = PulseEchoEvent::createPlaneWave(t, origin, angle, 16, 32);
	const PulseEchoEvent diverging = PulseEchoEvent::createDivergingWave(t, origin, source, 16, 32);
	EXPECT_EQ(focused.transmit.eventType, EventType::Focused);
	EXPECT_EQ(focused.transmit.waveFiducial, focus);
	EXPECT_EQ(plane.transmit.eventType, EventType::PlaneWave);
	// For a plane wave, waveFiducial holds the unit direction (sin angle, cos angle, 0): an angle
	// of 0 points along +y, and positive angles tilt toward +x.
	EXPECT_NEAR(plane.transmit.waveFiducial.x(), std::sin(angle), 1e-15);
	EXPECT_NEAR(plane.transmit.waveFiducial.y(), std::cos(angle), 1e-15);
	EXPECT_EQ(plane.transmit.waveFiducial.z(), 0.0);
	EXPECT_EQ(diverging.transmit.eventType, EventType::DivergingWave);
	EXPECT_EQ(diverging.transmit.waveFiducial, source);

	// The factories set the geometry only. Pulse, speed of sound and receive timing stay 0, so
	// callers must set speedOfSound before calculateDelays.
	for (const PulseEchoEvent* e : {&focused, &plane, &diverging})
	{
		EXPECT_EQ(e->transmit.waveStart, origin);
		EXPECT_EQ(e->transmit.pulseFrequency, 0.0);
		EXPECT_EQ(e->transmit.pulseLength, 0.0);
		EXPECT_EQ(e->transmit.speedOfSound, 0.0);
		EXPECT_EQ(e->receive.samplingFrequency, 0.0);
		EXPECT_EQ(e->receive.startTime, 0.0);
		EXPECT_EQ(e->receive.endTime, 0.0);
	}
}

TEST(PulseEchoEvent, NonPositiveApertureSizeLogsAndThrows)
{
	const Transducer t = Transducer::createLinear(8, 1);
	// Each non-positive size logs its own "empty aperture" error before the throw, so {0, 0} logs
	// twice; both sizes are checked first.
	const std::pair<int, int> sizes[] = {{0, 4}, {4, 0}, {-1, 4}, {4, -7}, {0, 0}};
	for (const NamedFactory& f : factories())
		for (const auto& [nTx, nRx] : sizes)
		{
			LogCapture log;
			EXPECT_THROW(f.create(t, Eigen::Vector3d::Zero(), nTx, nRx), std::bad_optional_access)
			    << f.name << " nTx=" << nTx << " nRx=" << nRx;
			EXPECT_TRUE(log.contains(Log::Error, kCategory, kEmptyAperture)) << f.name;
			EXPECT_EQ(log.count(), (nTx <= 0) + (nRx <= 0)) << f.name << " nTx=" << nTx << " nRx=" << nRx;
		}
}

TEST(PulseEchoEvent, NonFiniteElementDistancesLogAndThrow)
{
	// An origin at infinity or at NaN has no distance to the elements.
	const std::pair<Transducer, Eigen::Vector3d> cases[] = {
	    {Transducer::createConvex(8, 1, 40), Eigen::Vector3d(0, std::numeric_limits<double>::infinity(), 0)},
	    {Transducer::createLinear(8, 1), Eigen::Vector3d(std::nan(""), 0, 0)},
	};
	// The message prints the point with inf and nan as spelled by the formatter.
	const std::string messages[] = {
	    "Cannot place an aperture of 3 elements around (0, inf, 0): the element distances are not finite",
	    "Cannot place an aperture of 3 elements around (nan, 0, 0): the element distances are not finite",
	};
	for (int i = 0; i < 2; ++i)
	{
		LogCapture log;
		EXPECT_THROW(PulseEchoEvent::createFocused(cases[i].first, cases[i].second, {0, 20, 0}, 3, 3),
		             std::bad_optional_access);
		EXPECT_TRUE(log.contains(Log::Error, kCategory, messages[i])) << messages[i];
	}
}

TEST(PulseEchoEvent, PlaneWaveAtZeroAngleHasAllZeroDelays)
{
	for (const Transducer& t : {Transducer::createLinear(8, 1), Transducer::createLinear(128, 0.3)})
	{
		// A wave travelling along +y reaches every element of a linear array at the same moment.
		// All delays are therefore exactly 0, and time zero falls on the first aperture element,
		// the lowest index among the ties.
		PulseEchoEvent e = PulseEchoEvent::createPlaneWave(t, Eigen::Vector3d::Zero(), 0, 5, 8);
		EXPECT_EQ(e.transmit.waveFiducial, Eigen::Vector3d(0, 1, 0));
		EXPECT_EQ(e.transmit.timeZeroPoint, t.elementPositions()[std::size_t(e.transmit.apertureFirst)]);
		e.transmit.speedOfSound = kSpeedOfSound;
		LogCapture log;
		const auto delays = e.transmit.calculateDelays(t);
		EXPECT_EQ(delays, std::vector<double>(5, 0.0));
		EXPECT_EQ(log.count(), 0);
	}
}

TEST(PulseEchoEvent, FocusBelowApertureCentreStartsAtTheLowerOuterElement)
{
	const Transducer t = Transducer::createLinear(8, 1);
	// Aperture [2, 5] around the origin; elements 2 and 5 are equally far from the focus.
	PulseEchoEvent e = PulseEchoEvent::createFocused(t, Eigen::Vector3d::Zero(), {0, 20, 0}, 4, 4);
	ASSERT_EQ(e.transmit.apertureFirst, 2);
	ASSERT_EQ(e.transmit.apertureLast, 5);
	// The outer elements 2 and 5 (x = ±1.5) are farthest from the focus at (0, 20), so they fire
	// first with delay 0. Time zero takes the lower of the two. Elements 3 and 4 are mirror images
	// and get the same positive delay.
	EXPECT_EQ(e.transmit.timeZeroPoint, Eigen::Vector3d(-1.5, 0, 0));
	e.transmit.speedOfSound = kSpeedOfSound;
	LogCapture log;
	const auto delays = e.transmit.calculateDelays(t);
	ASSERT_EQ(delays.size(), 4u);
	EXPECT_EQ(delays[0], 0.0);
	EXPECT_EQ(delays[3], 0.0);  // its mirror image
	EXPECT_GT(delays[1], 0.0);
	EXPECT_GT(delays[2], 0.0);
	EXPECT_EQ(delays[1], delays[2]);
	EXPECT_EQ(log.count(), 0);
}

TEST(PulseEchoEvent, TimeZeroAndDelaysMatchIndependentFormulas)
{
	struct Case
	{
		std::string name;
		Transducer transducer;
		EventType type;
		Eigen::Vector3d origin;
		Eigen::Vector3d point;  // focus or virtual source
		double angle;
		int nTx;
	};
	std::vector<Case> cases;
	const Transducer arrays[] = {Transducer::createLinear(128, 0.3), Transducer::createConvex(128, 0.3, 40),
	                             Transducer::createConvex(64, 0.5, 60)};
	for (const Transducer& t : arrays)
	{
		const std::string kind = t.isConvex() ? "convex " : "linear ";
		for (double x : {-12.0, 0.0, 4.35})
			for (int nTx : {1, 16, 33, 128})
			{
				const Eigen::Vector3d o(x, 0, 0);
				// The oblique focus and source move the first element to fire away from the
				// aperture centre. Sizes 1 and 128 cover a single element and the whole array.
				cases.push_back({kind + "focused", t, EventType::Focused, o, o + Eigen::Vector3d(0, 30, 0), 0, nTx});
				cases.push_back({kind + "focused oblique", t, EventType::Focused, o, Eigen::Vector3d(x + 7, 18, 0), 0, nTx});
				cases.push_back({kind + "diverging", t, EventType::DivergingWave, o, Eigen::Vector3d(x, -20, 0), 0, nTx});
				cases.push_back({kind + "diverging oblique", t, EventType::DivergingWave, o, Eigen::Vector3d(x - 5, -9, 0), 0, nTx});
			}
		for (double angle : {-0.3, -0.1, 0.0, 0.05, 0.25})
			for (int nTx : {16, 64, 128})
				cases.push_back({kind + "plane", t, EventType::PlaneWave, Eigen::Vector3d(-3.1, 0, 0), {}, angle, nTx});
	}

	for (const Case& c : cases)
	{
		const std::string where = c.name + " origin " + std::to_string(c.origin.x()) + " nTx " + std::to_string(c.nTx) +
		                          " angle " + std::to_string(c.angle);
		PulseEchoEvent e;
		switch (c.type)
		{
		case EventType::Focused: e = PulseEchoEvent::createFocused(c.transducer, c.origin, c.point, c.nTx, c.nTx); break;
		case EventType::PlaneWave: e = PulseEchoEvent::createPlaneWave(c.transducer, c.origin, c.angle, c.nTx, c.nTx); break;
		case EventType::DivergingWave:
			e = PulseEchoEvent::createDivergingWave(c.transducer, c.origin, c.point, c.nTx, c.nTx);
			break;
		}
		e.transmit.speedOfSound = kSpeedOfSound;

		// Path of each element to the wavefront reference, written without the time-zero point:
		// the element whose path is longest fires first.
		const auto positions = c.transducer.elementPositions();
		const Eigen::Vector3d direction(std::sin(c.angle), std::cos(c.angle), 0);
		// lead orders the elements by firing time. For a focus, elements farther from the focus
		// fire earlier. For a plane wave, elements farther behind the wavefront (smaller
		// p·direction) fire earlier. For a virtual source, elements nearer the source fire
		// earlier.
		const auto lead = [&](const Eigen::Vector3d& p) {
			switch (c.type)
			{
			case EventType::Focused: return (p - c.point).norm();
			case EventType::PlaneWave: return -p.dot(direction);
			case EventType::DivergingWave: return -(p - c.point).norm();
			}
			return 0.0;
		};
		// The strict > keeps the lowest index among equal leads, which is the same tie rule the
		// time-zero point follows.
		int firstToFire = e.transmit.apertureFirst;
		for (int i = e.transmit.apertureFirst; i <= e.transmit.apertureLast; ++i)
			if (lead(positions[i]) > lead(positions[firstToFire]))
				firstToFire = i;
		EXPECT_EQ(e.transmit.timeZeroPoint, positions[firstToFire]) << where;

		LogCapture log;
		const auto delays = e.transmit.calculateDelays(c.transducer);
		ASSERT_EQ(int(delays.size()), e.transmit.apertureLast - e.transmit.apertureFirst + 1) << where;
		for (int i = e.transmit.apertureFirst; i <= e.transmit.apertureLast; ++i)
		{
			const double delay = delays[std::size_t(i - e.transmit.apertureFirst)];
			// Delay = lead difference / c, which is never negative because firstToFire has the
			// largest lead. The 1e-18 s tolerance allows rounding in the implementation's own
			// formula.
			const double expected = (lead(positions[firstToFire]) - lead(positions[i])) / kSpeedOfSound;
			EXPECT_NEAR(delay, expected, 1e-18) << where << " element " << i;
			EXPECT_GE(delay, 0.0) << where << " element " << i;
		}
		// The first element to fire must get exactly 0, not just a value within the tolerance, so
		// that no "no zero delay" warning is raised.
		EXPECT_EQ(delays[std::size_t(firstToFire - e.transmit.apertureFirst)], 0.0) << where;
		EXPECT_EQ(log.count(), 0) << where;
	}
}

TEST(PulseEchoEvent, DelayNoiseBelowZeroIsClampedAndRealNegativesWarnOnce)
{
	// Plane wave along +x, one element at x = -0.5: delay = (-0.5 - t0) / c.
	const Transducer t = Transducer::createLinear(2, 1);
	struct Case
	{
		const char* name;
		double timeZeroX;
		double speedOfSound;
		int last;
		bool clamped;
		bool negativeWarning;
		bool noZeroWarning;
	};
	// Elements sit at x = -0.5 and 0.5. Case one: (-0.5 + 0.25) / 2.5e20 = -1e-21, which is
	// clamped to 0 without a warning, while -1e-20 is kept and warned about. With t0 = 0.75 and c
	// = 1 both delays (-1.25, -0.25) are negative, yet only one warning is logged. A smallest
	// delay of 1e-9 still counts as a zero, but 2e-9 does not. A negative delay never brings the
	// no-zero warning as well.
	const Case cases[] = {
	    {"-1e-21 becomes 0", -0.25, 2.5e20, 0, true, false, false},
	    {"-1e-20 stays", -0.25, 2.5e19, 0, false, true, false},
	    {"-1e-6 stays", -0.25, 2.5e5, 0, false, true, false},
	    {"two negatives warn once", 0.75, 1, 1, false, true, false},
	    {"1e-9 counts as zero", -0.75, 2.5e8, 0, false, false, false},
	    {"2e-9 is no zero", -0.75, 1.25e8, 0, false, false, true},
	    {"all positive", -10, 1, 1, false, false, true},
	};
	for (const Case& c : cases)
	{
		PulseEchoEvent::Transmit tx;
		tx.eventType = EventType::PlaneWave;
		tx.apertureFirst = 0;
		tx.apertureLast = c.last;
		tx.waveFiducial = Eigen::Vector3d(1, 0, 0);
		tx.timeZeroPoint = Eigen::Vector3d(c.timeZeroX, 0, 0);
		tx.speedOfSound = c.speedOfSound;
		LogCapture log;
		const auto delays = tx.calculateDelays(t);
		ASSERT_EQ(int(delays.size()), c.last + 1) << c.name;
		for (int i = 0; i <= c.last; ++i)
		{
			const double x = -0.5 + i;
			EXPECT_EQ(delays[i], c.clamped ? 0.0 : (x - c.timeZeroX) / c.speedOfSound) << c.name << " element " << i;
		}
		EXPECT_EQ(log.contains(Log::Warning, kCategory, kNegativeDelays), c.negativeWarning) << c.name;
		EXPECT_EQ(log.contains(Log::Warning, kCategory, kNoZeroDelay), c.noZeroWarning) << c.name;
		EXPECT_EQ(log.count(), int(c.negativeWarning) + int(c.noZeroWarning)) << c.name;
	}
}

TEST(PulseEchoEvent, EmptyOrUnknownTransmitGivesNoDelaysAndWarns)
{
	const Transducer t = Transducer::createLinear(8, 1);
	PulseEchoEvent::Transmit unknown;
	unknown.eventType = EventType(7);
	unknown.apertureFirst = 0;
	unknown.apertureLast = 3;
	unknown.speedOfSound = kSpeedOfSound;
	PulseEchoEvent::Transmit reversed;
	reversed.apertureFirst = 9;
	reversed.apertureLast = 8;

	struct Case
	{
		const char* name;
		PulseEchoEvent::Transmit transmit;
		Transducer transducer;
	};
	// An empty aperture (0..-1 or 9..8) or an unknown event type gives no delays and only the "no
	// zero delay" warning, even on a transducer without elements. Empty apertures are not reported
	// as out of range.
	const Case cases[] = {
	    {"default event", PulseEchoEvent().transmit, t},
	    {"default event without elements", PulseEchoEvent().transmit, Transducer()},
	    {"unknown event type", unknown, t},
	    {"first after last", reversed, t},
	    {"first after last without elements", reversed, Transducer()},
	};
	for (const Case& c : cases)
	{
		LogCapture log;
		EXPECT_TRUE(c.transmit.calculateDelays(c.transducer).empty()) << c.name;
		EXPECT_TRUE(log.contains(Log::Warning, kCategory, kNoZeroDelay)) << c.name;
		EXPECT_EQ(log.count(), 1) << c.name;
	}
}

TEST(PulseEchoEvent, DelaysForApertureOutsideTheArrayAreRefused)
{
	struct Case
	{
		int elements;
		int first;
		int last;
		std::string message;
	};
	// A first index below 0 or a last index at or beyond the element count is refused with one
	// error naming both the range and the count. On a transducer with no elements, even [0, 0] is
	// outside.
	const Case cases[] = {
	    {8, -1, 3, "Transmit aperture [-1, 3] lies outside the 8 elements of the transducer, no delays computed"},
	    {8, 5, 8, "Transmit aperture [5, 8] lies outside the 8 elements of the transducer, no delays computed"},
	    {8, -2, 10, "Transmit aperture [-2, 10] lies outside the 8 elements of the transducer, no delays computed"},
	    {0, 0, 0, "Transmit aperture [0, 0] lies outside the 0 elements of the transducer, no delays computed"},
	};
	for (const Case& c : cases)
	{
		PulseEchoEvent::Transmit tx;
		tx.eventType = EventType::Focused;
		tx.apertureFirst = c.first;
		tx.apertureLast = c.last;
		tx.speedOfSound = kSpeedOfSound;
		tx.waveFiducial = Eigen::Vector3d(0, 20, 0);
		const Transducer transducer = c.elements > 0 ? Transducer::createLinear(c.elements, 1) : Transducer();
		LogCapture log;
		EXPECT_TRUE(tx.calculateDelays(transducer).empty()) << c.message;
		EXPECT_TRUE(log.contains(Log::Error, kCategory, c.message)) << c.message;
		EXPECT_EQ(log.count(), 1) << c.message;
	}
}

TEST(PulseEchoEvent, EqualityIgnoresOnlyWaveStart)
{
	const PulseEchoEvent base = fullEvent();
	EXPECT_EQ(base, fullEvent());

	PulseEchoEvent otherStart = base;
	otherStart.transmit.waveStart = Eigen::Vector3d(9, 9, 9);
	// waveStart is left out of ==, != and equals alike, and out of Transmit's own ==.
	EXPECT_TRUE(otherStart == base);
	EXPECT_FALSE(otherStart != base);
	EXPECT_TRUE(otherStart.transmit == base.transmit);
	EXPECT_TRUE(otherStart.equals(base));

	struct Change
	{
		const char* name;
		std::function<void(PulseEchoEvent&)> apply;
		bool transmit;
	};
	// Each change is the smallest that still differs, for example nextafter on the speed of sound,
	// so equality is shown to be exact with no tolerance. The flag says which block the field
	// belongs to, and the sub-block comparisons must put the difference there and only there.
	const Change changes[] = {
	    {"pulseFrequency", [](PulseEchoEvent& e) { e.transmit.pulseFrequency += 1; }, true},
	    {"pulseLength", [](PulseEchoEvent& e) { e.transmit.pulseLength += 0.5; }, true},
	    {"speedOfSound", [](PulseEchoEvent& e) { e.transmit.speedOfSound = std::nextafter(e.transmit.speedOfSound, 0.0); }, true},
	    {"tx apertureFirst", [](PulseEchoEvent& e) { e.transmit.apertureFirst += 1; }, true},
	    {"tx apertureLast", [](PulseEchoEvent& e) { e.transmit.apertureLast -= 1; }, true},
	    {"eventType", [](PulseEchoEvent& e) { e.transmit.eventType = EventType::PlaneWave; }, true},
	    {"timeZeroPoint", [](PulseEchoEvent& e) { e.transmit.timeZeroPoint.z() = 1e-15; }, true},
	    {"waveFiducial", [](PulseEchoEvent& e) { e.transmit.waveFiducial.x() += 1e-12; }, true},
	    {"rx apertureFirst", [](PulseEchoEvent& e) { e.receive.apertureFirst += 1; }, false},
	    {"rx apertureLast", [](PulseEchoEvent& e) { e.receive.apertureLast += 1; }, false},
	    {"samplingFrequency", [](PulseEchoEvent& e) { e.receive.samplingFrequency *= 2; }, false},
	    {"startTime", [](PulseEchoEvent& e) { e.receive.startTime += 1e-9; }, false},
	    {"endTime", [](PulseEchoEvent& e) { e.receive.endTime += 1e-9; }, false},
	    {"mapping entry", [](PulseEchoEvent& e) { e.receive.elementToChannelMapping[2] = 7; }, false},
	    {"mapping length", [](PulseEchoEvent& e) { e.receive.elementToChannelMapping.push_back(0); }, false},
	};
	for (const Change& c : changes)
	{
		PulseEchoEvent changed = base;
		c.apply(changed);
		EXPECT_FALSE(changed == base) << c.name;
		EXPECT_TRUE(changed != base) << c.name;
		EXPECT_FALSE(changed.equals(base)) << c.name;
		EXPECT_EQ(changed.transmit == base.transmit, !c.transmit) << c.name;
		EXPECT_EQ(changed.receive == base.receive, c.transmit) << c.name;
		EXPECT_EQ(changed.transmit != base.transmit, c.transmit) << c.name;
		EXPECT_EQ(changed.receive != base.receive, !c.transmit) << c.name;
	}
}

TEST(PulseEchoEvent, CopyAndMove)
{
	const PulseEchoEvent base = fullEvent();
	PulseEchoEvent copy(base);
	EXPECT_EQ(copy, base);
	// waveStart is compared separately because == ignores it, yet a copy must still carry it.
	EXPECT_EQ(copy.transmit.waveStart, base.transmit.waveStart);

	PulseEchoEvent moved(std::move(copy));
	EXPECT_EQ(moved, base);
	PulseEchoEvent assigned;
	assigned = std::move(moved);
	EXPECT_EQ(assigned, base);

	// clone() must return a non-null object with the same id that equals the source.
	const auto clone = base.clone();
	ASSERT_TRUE(clone);
	EXPECT_EQ(clone->id(), "PulseEchoEvent");
	EXPECT_TRUE(clone->equals(base));
}

TEST(PulseEchoEvent, ConfigurationWritesBothBlocksInOrder)
{
	Properties p;
	fullEvent().configuration(&p);
	const Properties* tx = p.subProperties("transmit");
	const Properties* rx = p.subProperties("receive");
	ASSERT_TRUE(tx);
	ASSERT_TRUE(rx);
	// Keys are expected in this exact order for each block.
	EXPECT_EQ(tx->paramKeys(), (std::vector<std::string>{"pulseFrequency", "pulseLength", "speedOfSound", "apertureFirst",
	                                                      "apertureLast", "eventType", "timeZeroPoint", "waveFiducial",
	                                                      "waveStart"}));
	EXPECT_EQ(rx->paramKeys(), (std::vector<std::string>{"apertureFirst", "apertureLast", "samplingFrequency", "startTime",
	                                                      "endTime", "elementToChannelMapping"}));
	int eventType = -1;
	EXPECT_TRUE(tx->param("eventType", eventType));
	// Event types are stored as their integer values; DivergingWave is 2.
	EXPECT_EQ(eventType, 2);
	std::vector<int> mapping;
	EXPECT_TRUE(rx->param("elementToChannelMapping", mapping));
	EXPECT_EQ(mapping, (std::vector<int>{2, 3, 0, 1}));

	// Saving again into the same record updates it instead of adding stale copies.
	PulseEchoEvent other = fullEvent();
	other.transmit.speedOfSound = 1480e3;
	other.configuration(&p);
	// A second configuration() into the same Properties must replace the blocks, leaving one of
	// each, and reading back must give the newer speed of sound.
	EXPECT_EQ(p.subPropertiesAll("transmit").size(), 1u);
	EXPECT_EQ(p.subPropertiesAll("receive").size(), 1u);
	PulseEchoEvent back;
	back.configure(&p);
	EXPECT_EQ(back, other);
}

TEST(PulseEchoEvent, PersistenceRoundTripThroughXml)
{
	const Transducer t = Transducer::createConvex(128, 0.3, 40);
	PulseEchoEvent factoryMade = PulseEchoEvent::createPlaneWave(t, {2.2, 0, 0}, 0.13, 64, 96);
	factoryMade.transmit.speedOfSound = 1540e3;
	factoryMade.receive.samplingFrequency = 40e6;
	for (const PulseEchoEvent& e : {fullEvent(), factoryMade})
	{
		LogCapture log;
		PulseEchoEvent back = roundTripThroughXml(e);
		EXPECT_EQ(back, e);
		// The XML round trip must also keep waveStart, which equality alone would not catch.
		EXPECT_EQ(back.transmit.waveStart, e.transmit.waveStart);
		EXPECT_EQ(log.count(), 0);
	}

	// A default event has no speed of sound and no sampling frequency: reading its zeros back is
	// refused (and logged) and leaves the zeros it had.
	LogCapture log;
	// The defaults still compare equal because the refused zeros leave the zeros the fresh event
	// already had; only the two errors show the refusal.
	EXPECT_EQ(roundTripThroughXml(PulseEchoEvent()), PulseEchoEvent());
	EXPECT_TRUE(log.contains(Log::Error, kCategory, "speedOfSound 0 is not a finite value above 0; the event keeps 0"));
	EXPECT_TRUE(log.contains(Log::Error, kCategory, "samplingFrequency 0 is not a finite value above 0; the event keeps 0"));
	EXPECT_EQ(log.count(), 2);
}

TEST(PulseEchoEvent, ConfigureRefusesValuesNoEventCanHave)
{
	struct Case
	{
		const char* block;
		const char* key;
		const char* text;
		std::string message;
	};
	// Each case overwrites one key with text. The message prints the parsed value (-4e7 as
	// -40000000) and the value the event keeps. -0 is refused like 0, and event types outside 0..2
	// are refused.
	const Case cases[] = {
	    {"transmit", "speedOfSound", "nan", "speedOfSound nan is not a finite value above 0; the event keeps 1540000"},
	    {"transmit", "speedOfSound", "0", "speedOfSound 0 is not a finite value above 0; the event keeps 1540000"},
	    {"transmit", "speedOfSound", "-1540000", "speedOfSound -1540000 is not a finite value above 0; the event keeps 1540000"},
	    {"transmit", "speedOfSound", "inf", "speedOfSound inf is not a finite value above 0; the event keeps 1540000"},
	    {"receive", "samplingFrequency", "nan", "samplingFrequency nan is not a finite value above 0; the event keeps 20832000"},
	    {"receive", "samplingFrequency", "-0", "samplingFrequency -0 is not a finite value above 0; the event keeps 20832000"},
	    {"receive", "samplingFrequency", "-4e7", "samplingFrequency -40000000 is not a finite value above 0; the event keeps 20832000"},
	    {"receive", "samplingFrequency", "-inf", "samplingFrequency -inf is not a finite value above 0; the event keeps 20832000"},
	    {"transmit", "eventType", "3", "Unknown eventType value 3 during configure"},
	    {"transmit", "eventType", "-1", "Unknown eventType value -1 during configure"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + " " + c.text);
		Properties p;
		fullEvent().configuration(&p);
		p.subProperties(c.block)->setParam(c.key, std::string(c.text));
		// Every other key is read as usual.
		p.subProperties("receive")->setParam("endTime", 8e-5);
		LogCapture log;
		PulseEchoEvent e = fullEvent();
		e.configure(&p);
		PulseEchoEvent expected = fullEvent();
		expected.receive.endTime = 8e-5;
		EXPECT_EQ(e, expected);
		EXPECT_TRUE(log.contains(Log::Error, kCategory, c.message));
		EXPECT_EQ(log.count(), 1);
	}

	// The smallest and largest values above 0 and every event type are taken.
	for (const auto& [speed, samplingFrequency, eventType] :
	     {std::tuple{4.9e-324, 1.7976931348623157e308, 0}, std::tuple{1.7976931348623157e308, 4.9e-324, 1},
	      std::tuple{1480e3, 40e6, 2}})
	{
		Properties p;
		PulseEchoEvent given = fullEvent();
		given.transmit.speedOfSound = speed;
		given.receive.samplingFrequency = samplingFrequency;
		given.transmit.eventType = EventType(eventType);
		given.configuration(&p);
		LogCapture log;
		PulseEchoEvent e;
		e.configure(&p);
		EXPECT_EQ(e, given);
		EXPECT_EQ(log.count(), 0);
	}
}

TEST(PulseEchoEvent, ConfigureReadsOnlyWhatIsThere)
{
	const PulseEchoEvent base = fullEvent();

	{
		SCOPED_TRACE("a missing block changes nothing");
		// The remaining block holds default values, yet the event must stay equal to base. So when
		// either block is absent, configure() reads neither block.
		for (const char* missing : {"transmit", "receive"})
		{
			Properties p;
			PulseEchoEvent().configuration(&p);
			p.deleteSubProperty(missing);
			PulseEchoEvent e = base;
			e.configure(&p);
			EXPECT_EQ(e, base) << missing;
			EXPECT_EQ(e.transmit.waveStart, base.transmit.waveStart);
		}
	}
	{
		SCOPED_TRACE("present keys are read, missing and unreadable ones are kept");
		Properties p;
		// Keys that are missing keep base's values. Keys whose text does not parse as the expected
		// type (eventType, waveFiducial, elementToChannelMapping) are also kept, while readable
		// keys are taken.
		Properties* tx = p.addSubProperties("transmit");
		Properties* rx = p.addSubProperties("receive");
		tx->setParam("speedOfSound", 1480e3);
		tx->setParam("eventType", "focused");  // unreadable as int
		tx->setParam("waveStart", Eigen::Vector3d(1, 2, 3));
		tx->setParam("waveFiducial", "1 2");  // not a 3-vector
		rx->setParam("endTime", 9e-5);
		rx->setParam("elementToChannelMapping", "a b");
		PulseEchoEvent e = base;
		e.configure(&p);
		PulseEchoEvent expected = base;
		expected.transmit.speedOfSound = 1480e3;
		expected.receive.endTime = 9e-5;
		EXPECT_EQ(e, expected);
		// waveStart is checked on its own because equality ignores it.
		EXPECT_EQ(e.transmit.waveStart, Eigen::Vector3d(1, 2, 3));
	}
	{
		SCOPED_TRACE("no properties");
		PulseEchoEvent e = base;
		// A null Properties pointer is accepted by both configure() and configuration() and leaves
		// the event as it was.
		e.configure(nullptr);
		e.configuration(nullptr);
		EXPECT_EQ(e, base);
	}
}
