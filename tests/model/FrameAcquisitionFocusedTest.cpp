/*
 * Checks the focused-beam FrameAcquisition built from a transducer and FrameParameters against
 * values worked out here. These include beam origins spread evenly along the line or arc, beam
 * angles, focus points, per-event apertures and delays, line regions, metadata, frame geometry and
 * the shared receive end time. beamOrigin and beamAngle give the expected geometry.
 * expectFocusedEvents checks every event and returns the expectations that expectLineRegions and
 * expectedFocusedEndTime reuse, so it has to run first. Edge cases cover one beam, no beams,
 * steering, convex arrays and apertures wider than the array. A parameterised suite checks that
 * the end time covers the echo of every frame-bottom point inside each beam's region.
 */
#include "FrameAcquisitionTestReference.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using namespace FrameAcquisitionReference;
using Velquari::Testing::LogCapture;

namespace
{
	/// Beam origin k of B spread evenly along the array (mm): along the line, or along the arc.
	Eigen::Vector3d beamOrigin(const Transducer& t, int k, int beams)
	{
		// Beam k of B sits at k/(B - 1) of the span: with 3 beams, 0, 0.5 and 1. A single beam
		// takes 0.5, the centre.
		const double fraction = beams > 1 ? double(k) / (beams - 1) : 0.5;
		if (t.isLinear())
		{
			// Half the span between the outer elements: 128 elements at pitch 0.3 give 0.3 * 127 /
			// 2 = 19.05, so origins run from -19.05 to 19.05.
			const double half = t.pitch() * (t.numElements() - 1) / 2;
			return {-half + 2 * half * fraction, 0, 0};
		}
		const double radius = *t.radiusCurvature();
		// Arc angle in radians is the arc length over the radius: 96 elements, pitch 0.4 and
		// radius 40 give 0.4 * 95 / 40 = 0.95.
		const double arc = t.pitch() * (t.numElements() - 1) / radius;
		const double a = -arc / 2 + arc * fraction;
		// A point on a circle centred at (0, -radius), so angle 0 gives the apex at the origin and
		// the y values drop below zero towards both ends.
		return {radius * std::sin(a), radius * std::cos(a) - radius, 0};
	}

	/// Beam angle from the depth axis (rad): the steering, plus the element normal on a convex array.
	double beamAngle(const Transducer& t, int k, int beams, double steering)
	{
		// One beam, or a linear array, has no normal to add, so the beam points along the steering
		// angle alone.
		if (t.isLinear() || beams < 2)
			return steering;
		const double arc = t.pitch() * (t.numElements() - 1) / *t.radiusCurvature();
		return steering - arc / 2 + arc * k / (beams - 1);
	}

	/// Focused events of a computed acquisition checked one by one; returns the expectations. Beam
	/// origins come from a spline through the elements, so positions are compared within `tolerance`
	/// and the tie-sensitive choices (apertures, time-zero element) use the event's own origin.
	std::vector<ExpectedEvent> expectFocusedEvents(const FrameAcquisition& a, const FrameParameters& p, double tolerance)
	{
		const Transducer& t = a.transducer();
		const auto e = elementsOf(t);
		const int beams = p.focused.numberFocusedBeamsTotal;
		std::vector<ExpectedEvent> expected;
		// EXPECT rather than ASSERT, and the loop stops at the smaller of both counts, so a wrong
		// event count is reported once without indexing past either end.
		EXPECT_EQ(int(a.events().size()), beams);
		for (int k = 0; k < int(a.events().size()) && k < beams; ++k)
		{
			const PulseEchoEvent& event = a.events()[k];
			EXPECT_LT((event.transmit.waveStart - beamOrigin(t, k, beams)).norm(), tolerance) << "beam " << k;
			const Eigen::Vector3d origin = event.transmit.waveStart;
			const double angle = beamAngle(t, k, beams, p.focused.steeringAngle);
			// The focus lies focalDepth along the beam: x grows with sin(angle) and depth y with
			// cos(angle).
			const Eigen::Vector3d focus = origin + p.focused.focalDepth * Eigen::Vector3d(std::sin(angle), std::cos(angle), 0);
			expected.push_back(expectedEvent(EventType::Focused, e, origin, focus, p.maxTransmitAperture, p.maxReceiveAperture));
			expectEvent(event, expected.back(), p, 1e-9, "beam " + std::to_string(k));
			expectDelays(event, t, e);
		}
		return expected;
	}

	// Each region is a two-point line from the beam origin to a point that lies depth along the
	// origin-to-fiducial direction. The depth is measured along the beam, not straight down.
	void expectLineRegions(const FrameAcquisition& a, const std::vector<ExpectedEvent>& expected, double depth)
	{
		ASSERT_NE(a.rois(), nullptr);
		ASSERT_EQ(a.rois()->size(), int(expected.size()));
		for (int k = 0; k < int(expected.size()); ++k)
		{
			const auto& points = a.rois()->roi(k).points;
			ASSERT_EQ(points.size(), 2u) << "beam " << k;
			const Eigen::Vector2d origin = expected[k].start.head<2>();
			const Eigen::Vector2d direction = (expected[k].fiducial - expected[k].start).head<2>().normalized();
			EXPECT_LT((points[0] - origin).norm(), 1e-9) << "beam " << k;
			EXPECT_LT((points[1] - (origin + depth * direction)).norm(), 1e-9) << "beam " << k;
		}
	}

	void expectFocusedMetadata(const FrameAcquisition& a, const FrameParameters& p)
	{
		const UltrasoundMetadata& m = a.ultrasoundMetadata();
		EXPECT_EQ(m.mode, 6);
		EXPECT_FALSE(m.harmonic);
		EXPECT_EQ(m.depthStart, 0.0);
		EXPECT_EQ(m.depthEnd, p.endDepth);
		EXPECT_EQ(m.numberOfLines, p.focused.numberFocusedBeamsTotal);
		// Samples per line are the end depth in wavelengths times 3, rounded up. For example, end
		// depth 50 with 1540e3 and 5e6 gives 50 / 0.308 * 3 ≈ 487.01, so 488.
		EXPECT_EQ(m.samplesPerLine, int(std::ceil(p.endDepth / (p.speedOfSound / p.pulseFrequency) * 3)));
		EXPECT_EQ(m.focalDepth, p.focused.focalDepth);
		EXPECT_EQ(m.transmitFrequency, p.pulseFrequency);
		EXPECT_EQ(m.speedOfSound, p.speedOfSound);
	}

	/// The common end time: the largest estimate or round trip to the frame bottom below each beam.
	double expectedFocusedEndTime(const FrameAcquisition& a, const std::vector<ExpectedEvent>& expected,
	                              const FrameParameters& p)
	{
		const auto e = elementsOf(a.transducer());
		const double estimate = endTimeEstimate(p.endDepth, a.transducer().pitch(), p.maxReceiveAperture, p.speedOfSound);
		double latest = estimate;
		const int beams = int(expected.size());
		// With one beam the loop is skipped, so a single beam keeps the plain estimate. Otherwise
		// beam k is checked at fraction k/(beams - 1) of the frame bottom.
		for (int k = 0; beams > 1 && k < beams; ++k)
		{
			const Eigen::Vector2d bottom = framePoint(*a.frameGeometry().frameGeometry(), double(k) / (beams - 1), 1.0);
			latest = std::max(latest, roundTrip(bottom, expected[k], e, p.speedOfSound));
		}
		return latest;
	}
}

TEST(FrameAcquisitionFocused, LinearArrayWithOneBeamPerElement)
{
	const Transducer t = Transducer::createLinear(128, 0.3);
	const FrameParameters p = focusedParameters(50, 30, 0, 128, 33, 65);
	LogCapture log;
	const FrameAcquisition a(t, p);
	// Construction must log no errors.
	EXPECT_EQ(log.count(Velquari::Log::Error), 0);

	ASSERT_TRUE(a.frameParameters());
	const auto expected = expectFocusedEvents(a, p, 1e-9);
	const auto e = linearElements(128, 0.3);
	for (int k = 0; k < 128; ++k)
	{
		EXPECT_LT((a.events()[k].transmit.waveStart - e[k]).norm(), 1e-9) << "origins sit on the elements";
		EXPECT_NEAR(a.events()[k].transmit.waveFiducial.y(), 30.0, 1e-12);
		EXPECT_NEAR(a.events()[k].transmit.waveFiducial.x(), e[k].x(), 1e-9) << "vertical beams";
	}

	const auto* g = dynamic_cast<const FrameGeometryLinear*>(a.frameGeometry().frameGeometry());
	ASSERT_NE(g, nullptr);
	// Frame width is pitch times the element span over beams - 1, times beams: 0.3 * 127 / 127 *
	// 128 = 38.4.
	EXPECT_NEAR(g->width(), 0.3 * 127 / 127 * 128, 1e-9);
	EXPECT_NEAR(g->depth(), 50.0, 1e-12);
	EXPECT_EQ(g->steeringAngle(), 0.0);
	EXPECT_EQ(g->coordinateSystem(), 1);

	expectLineRegions(a, expected, 50);
	for (int k = 0; k < 128; ++k)
		EXPECT_NEAR(a.rois()->roi(k).points[1].y(), 50.0, 1e-12);
	expectFocusedMetadata(a, p);
	for (const auto& event : a.events())
		EXPECT_NEAR(event.receive.endTime, expectedFocusedEndTime(a, expected, p), 1e-15);
}

TEST(FrameAcquisitionFocused, SteeredLinearFrameIsShearedAndShallower)
{
	const double steering = 0.2;
	const Transducer t = Transducer::createLinear(64, 0.25);
	const FrameParameters p = focusedParameters(40, 20, steering, 32, 17, 31);
	const FrameAcquisition a(t, p);

	const auto expected = expectFocusedEvents(a, p, 1e-9);
	const auto* g = dynamic_cast<const FrameGeometryLinear*>(a.frameGeometry().frameGeometry());
	ASSERT_NE(g, nullptr);
	// Width 0.25 * 63 / 31 * 32 ≈ 16.26. Depth shrinks to cos(0.2) * 40 ≈ 39.20, and the steering
	// angle is stored in degrees, about 11.46.
	EXPECT_NEAR(g->width(), 0.25 * 63 / 31 * 32, 1e-9);
	EXPECT_NEAR(g->depth(), std::cos(steering) * 40, 1e-12);
	EXPECT_NEAR(g->steeringAngle(), steering * 180 / kPi, 1e-12);
	expectLineRegions(a, expected, 40);
	expectFocusedMetadata(a, p);
}

// With one beam the frame is exactly 1.0 wide and the end time equals the estimate, whatever the
// steering.
TEST(FrameAcquisitionFocused, SingleBeamOnALinearArrayIsOneMillimetreWideAndKeepsItsEstimate)
{
	for (double steering : {0.0, 0.3})
	{
		SCOPED_TRACE(steering);
		const Transducer t = Transducer::createLinear(128, 0.3);
		const FrameParameters p = focusedParameters(50, 30, steering, 1, 33, 65);
		const FrameAcquisition a(t, p);

		ASSERT_EQ(a.events().size(), 1u);
		const auto expected = expectFocusedEvents(a, p, 1e-9);
		EXPECT_LT(a.events()[0].transmit.waveStart.norm(), 1e-9) << "the beam starts at the array centre";
		const auto* g = dynamic_cast<const FrameGeometryLinear*>(a.frameGeometry().frameGeometry());
		ASSERT_NE(g, nullptr);
		EXPECT_EQ(g->width(), 1.0);
		EXPECT_DOUBLE_EQ(a.events()[0].receive.endTime, endTimeEstimate(50, 0.3, 65, kSpeedOfSound));
		expectLineRegions(a, expected, 50);
		EXPECT_TRUE(allFinite(a));
	}
}

TEST(FrameAcquisitionFocused, ConvexArrayBeamsFollowTheElementNormals)
{
	const double radius = 40, pitch = 0.4, steering = 0.1;
	const int beams = 16;
	const Transducer t = Transducer::createConvex(96, pitch, radius);
	const FrameParameters p = focusedParameters(60, 35, steering, beams, 21, 41);
	const FrameAcquisition a(t, p);

	// The spline through the elements follows the arc within a few nanometres.
	const auto expected = expectFocusedEvents(a, p, 1e-5);
	const auto* g = dynamic_cast<const FrameGeometryConvexSteered*>(a.frameGeometry().frameGeometry());
	ASSERT_NE(g, nullptr);
	// Arc 0.4 * 95 / 40 = 0.95 rad. The expected opening angle is 0.95 / 15 * 16 * 0.5 ≈ 0.507
	// rad, about 29.03 degrees, checked within 1e-3.
	const double arc = pitch * 95 / radius;
	EXPECT_EQ(g->shortRadius(), radius);
	EXPECT_NEAR(g->openingAngle(), arc / (beams - 1) * beams * 0.5 * 180 / kPi, 1e-3);
	EXPECT_NEAR(g->steeringAngle(), steering * 180 / kPi, 1e-12);
	EXPECT_EQ(g->depth(), 60.0);
	EXPECT_EQ(g->coordinateSystem(), 1);
	expectLineRegions(a, expected, 60);
	expectFocusedMetadata(a, p);
}

TEST(FrameAcquisitionFocused, SingleBeamOnAConvexArrayTakesTheSteeringAngle)
{
	const double steering = 0.25, focalDepth = 30;
	const Transducer t = Transducer::createConvex(96, 0.4, 40);
	const FrameParameters p = focusedParameters(60, focalDepth, steering, 1, 21, 41);
	LogCapture log;
	const FrameAcquisition a(t, p);
	// Construction must log no warnings.
	EXPECT_EQ(log.count(Velquari::Log::Warning), 0);

	ASSERT_EQ(a.events().size(), 1u);
	const PulseEchoEvent& event = a.events()[0];
	// The middle of a spline through the arc: the apex within a nanometre.
	EXPECT_LT(event.transmit.waveStart.norm(), 1e-6) << "the beam starts at the apex of the arc";
	const Eigen::Vector3d focus = event.transmit.waveStart + focalDepth * Eigen::Vector3d(std::sin(steering), std::cos(steering), 0);
	EXPECT_LT((event.transmit.waveFiducial - focus).norm(), 1e-9);
	const auto* g = dynamic_cast<const FrameGeometryConvexSteered*>(a.frameGeometry().frameGeometry());
	ASSERT_NE(g, nullptr);
	// A single convex beam gives a zero opening angle and an end time equal to the estimate.
	EXPECT_EQ(g->openingAngle(), 0.0);
	EXPECT_NEAR(g->steeringAngle(), steering * 180 / kPi, 1e-12);
	EXPECT_DOUBLE_EQ(event.receive.endTime, endTimeEstimate(60, 0.4, 41, kSpeedOfSound));
	expectFocusedEvents(a, p, 1e-6);
	EXPECT_TRUE(allFinite(a));
}

TEST(FrameAcquisitionFocused, NoBeamsGiveNoEventsAndAFiniteFrame)
{
	// Zero beams on both array kinds must still give an empty region list, a geometry and finite
	// values.
	for (const Transducer& t : {Transducer::createLinear(16, 0.3), Transducer::createConvex(16, 0.3, 20)})
	{
		const FrameAcquisition a(t, focusedParameters(30, 20, 0, 0, 8, 8));
		EXPECT_TRUE(a.events().empty());
		ASSERT_NE(a.rois(), nullptr);
		EXPECT_EQ(a.rois()->size(), 0);
		ASSERT_NE(a.frameGeometry().frameGeometry(), nullptr);
		EXPECT_TRUE(allFinite(a));
		EXPECT_EQ(a.ultrasoundMetadata().numberOfLines, 0);
	}
}

TEST(FrameAcquisitionFocused, ApertureLargerThanTheArrayTakesTheWholeArray)
{
	const Transducer t = Transducer::createLinear(16, 0.3);
	LogCapture log;
	// Apertures of 40 on a 16-element array span every element, 0 to 15, without logging errors.
	const FrameAcquisition a(t, focusedParameters(30, 20, 0, 4, 40, 40));
	EXPECT_EQ(log.count(Velquari::Log::Error), 0);
	ASSERT_EQ(a.events().size(), 4u);
	for (const auto& event : a.events())
	{
		EXPECT_EQ(event.transmit.apertureFirst, 0);
		EXPECT_EQ(event.transmit.apertureLast, 15);
		EXPECT_EQ(event.receive.apertureLast, 15);
	}
}

namespace
{
	struct FocusedCase
	{
		const char* name;
		Transducer transducer;
		FrameParameters parameters;
	};

	void PrintTo(const FocusedCase& c, std::ostream* os) { *os << c.name; }

	class FrameAcquisitionFocusedEndTime : public testing::TestWithParam<FocusedCase>
	{
	};
}

TEST_P(FrameAcquisitionFocusedEndTime, CoversEveryBeamBottomAndEveryEstimate)
{
	const FocusedCase& c = GetParam();
	const FrameParameters& p = c.parameters;
	const FrameAcquisition a(c.transducer, p);
	const auto expected = expectFocusedEvents(a, p, 1e-5);
	ASSERT_FALSE(a.events().empty());

	// Every event shares one end time. It must match the recomputed value and be no shorter than
	// the estimate.
	const double endTime = a.events()[0].receive.endTime;
	for (const auto& event : a.events())
		EXPECT_EQ(event.receive.endTime, endTime) << "one end time for all events";
	EXPECT_NEAR(endTime, expectedFocusedEndTime(a, expected, p), 1e-15);
	EXPECT_GE(endTime, endTimeEstimate(p.endDepth, c.transducer.pitch(), p.maxReceiveAperture, p.speedOfSound));

	// The bottom of each beam's line region lies on the frame bottom; its echo must be recorded.
	const FrameGeometry& g = *a.frameGeometry().frameGeometry();
	const auto e = elementsOf(c.transducer);
	std::vector<Eigen::Vector2d> bottom;
	// Samples 4001 evenly spaced points along the frame bottom, from fraction 0 to 1.
	for (int i = 0; i <= 4000; ++i)
		bottom.push_back(framePoint(g, i / 4000.0, 1.0));
	for (int k = 0; k < int(expected.size()); ++k)
	{
		const Eigen::Vector2d end = a.rois()->roi(k).points[1];
		double nearestBottom = 1e300;
		for (const auto& b : bottom)
			nearestBottom = std::min(nearestBottom, (b - end).norm());
		// A region's end must lie within 0.05 of the sampled bottom, and its round trip must fit
		// in the end time.
		EXPECT_LT(nearestBottom, 0.05) << "beam " << k << " ends on the frame bottom";
		EXPECT_LE(roundTrip(end, expected[k], e, p.speedOfSound), endTime + 1e-12) << "beam " << k;
		for (const auto& b : bottom)
		{
			// Only bottom points inside beam k's region have to be covered by the end time.
			if (!a.rois()->roi(k).includesPoint(b))
				continue;
			EXPECT_LE(roundTrip(b, expected[k], e, p.speedOfSound), endTime + 1e-12) << "beam " << k;
		}
	}
}

// Cases vary the focus inside and below the frame (focal depth 45 against end depth 30), full and
// narrow receive apertures, negative and positive steering, and convex arrays with a shallow
// focus.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameAcquisitionFocusedEndTime,
    testing::Values(
        FocusedCase{"linearFocusInside", Transducer::createLinear(128, 0.3), focusedParameters(50, 30, 0, 64, 33, 33)},
        FocusedCase{"linearFullReceive", Transducer::createLinear(64, 0.3), focusedParameters(40, 20, 0, 64, 31, 64)},
        FocusedCase{"linearFocusBelowFrame", Transducer::createLinear(64, 0.3), focusedParameters(30, 45, 0, 32, 21, 15)},
        FocusedCase{"linearSteered", Transducer::createLinear(96, 0.2), focusedParameters(40, 25, -0.3, 48, 25, 17)},
        FocusedCase{"convex", Transducer::createConvex(128, 0.5, 50), focusedParameters(90, 50, 0, 64, 33, 33)},
        FocusedCase{"convexSteered", Transducer::createConvex(96, 0.4, 40), focusedParameters(60, 35, 0.15, 24, 21, 41)},
        FocusedCase{"convexShallowFocus", Transducer::createConvex(64, 0.4, 30), focusedParameters(50, 10, -0.1, 33, 15, 9)}),
    [](const testing::TestParamInfo<FocusedCase>& info) { return std::string(info.param.name); });
