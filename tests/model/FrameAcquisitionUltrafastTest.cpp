/*
 * Tests plane- and diverging-wave acquisitions by rebuilding every event from the reference
 * formulas and comparing it with what FrameAcquisition computed. expectedWaves turns parameters
 * into ExpectedEvent values in aperture-major order. expectWaves then checks each event's fields,
 * delays and four-corner region, along with the metadata, and returns the expectations so a test
 * can trace round trips from them. The end-time tests sample the frame bottom and the scanned grid
 * inside each event's region, and require the end time to lie between the latest echo found and
 * that plus a sampling slack. Refused parameter sets must log one error and leave a default, empty
 * acquisition.
 */
#include "FrameAcquisitionTestReference.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

using namespace FrameAcquisitionReference;
using Velquari::Testing::LogCapture;

namespace
{
	// Log category that the refusal messages are expected under.
	const std::string kCategory = "FrameAcquisition";

	// Plane and diverging counts in one shape, so expectedWaves can treat both wave types alike.
	struct WaveGroup
	{
		double range;
		int apertures;
		int events;
		double distance;  // virtual source distance of diverging waves (mm)
	};

	WaveGroup waveGroup(const FrameParameters& p)
	{
		if (p.eventType == EventType::PlaneWave)
			return {p.planeWave.planeAngleRange, p.planeWave.numberApertures, p.planeWave.numberEventsPerAperture, 0};
		return {p.divergingWave.steeringAngleRange, p.divergingWave.numberApertures,
		        p.divergingWave.numberEventsPerAperture, p.divergingWave.virtualSourceDistance};
	}

	/// Events of plane or diverging parameters in aperture-major order, from the formulas.
	std::vector<ExpectedEvent> expectedWaves(const Transducer& t, const FrameParameters& p)
	{
		const auto e = elementsOf(t);
		const WaveGroup w = waveGroup(p);
		// Sub-apertures are as wide as the larger of the two apertures, and both apertures are
		// then centred on the sub-aperture's middle.
		const int a = std::max(p.maxTransmitAperture, p.maxReceiveAperture);
		std::vector<ExpectedEvent> expected;
		for (int first : subApertureFirsts(t.numElements(), a, w.apertures))
		{
			// Midpoint of the sub-aperture's end elements; on a convex array it lies on the chord
			// between them, not on the arc.
			const Eigen::Vector3d centre = (e[first] + e[first + a - 1]) / 2;
			for (int j = 0; j < w.events; ++j)
			{
				const double theta = waveAngle(w.range, w.events, j);
				// Plane waves carry a unit direction whose y points into the medium. Diverging
				// waves carry a source placed distance mm behind the centre, opposite the
				// steering, so an angle of -0.2 puts it to the right.
				const Eigen::Vector3d fiducial =
				    p.eventType == EventType::PlaneWave
				        ? Eigen::Vector3d(std::sin(theta), std::cos(theta), 0)
				        : Eigen::Vector3d(centre + w.distance * Eigen::Vector3d(-std::sin(theta), -std::cos(theta), 0));
				expected.push_back(expectedEvent(p.eventType, e, centre, fiducial, p.maxTransmitAperture, p.maxReceiveAperture));
			}
		}
		return expected;
	}

	/// Height (mm) of the frame's bounding box: from the top corners of a fan to its deepest point.
	double frameHeight(const FrameGeometry& g, double depth)
	{
		// A fan's top corners sit on the short-radius arc at ±openingAngle, shortRadius * (1 -
		// cos) above its middle, and that rise adds to the depth; a linear frame's box is just the
		// depth.
		if (const auto* sector = dynamic_cast<const FrameGeometrySector*>(&g))
			return depth + sector->shortRadius() * (1 - std::cos(radians(sector->openingAngle())));
		if (const auto* convex = dynamic_cast<const FrameGeometryConvex*>(&g))
			return depth + convex->shortRadius() * (1 - std::cos(radians(convex->openingAngle())));
		return depth;
	}

	Geometry::Polygon2D expectedRegion(const ExpectedEvent& x, const std::vector<Eigen::Vector3d>& e, double h)
	{
		// The region spans only the overlap of the transmit and receive apertures: from the later
		// first element to the earlier last one.
		const Eigen::Vector2d a = e[std::max(x.transmit.first, x.receive.first)].head<2>();
		const Eigen::Vector2d b = e[std::min(x.transmit.last, x.receive.last)].head<2>();
		if (x.type == EventType::PlaneWave)
		{
			const Eigen::Vector2d u = x.fiducial.head<2>();
			// Stepping h / u.y along u moves exactly h down, so the far edge lies h below each end
			// element.
			return Geometry::Polygon2D({a, a + h / u.y() * u, b + h / u.y() * u, b});
		}
		// Diverging edges follow the rays from the virtual source through each end element.
		const Eigen::Vector2d ua = (a - x.fiducial.head<2>()).normalized();
		const Eigen::Vector2d ub = (b - x.fiducial.head<2>()).normalized();
		return Geometry::Polygon2D({a, a + h / ua.y() * ua, b + h / ub.y() * ub, b});
	}

	/// Events, regions and metadata of a computed plane- or diverging-wave acquisition.
	std::vector<ExpectedEvent> expectWaves(const FrameAcquisition& a, const FrameParameters& p)
	{
		const Transducer& t = a.transducer();
		const auto e = elementsOf(t);
		const auto expected = expectedWaves(t, p);
		EXPECT_EQ(a.events().size(), expected.size());
		const FrameGeometry* g = a.frameGeometry().frameGeometry();
		EXPECT_NE(g, nullptr);
		EXPECT_NE(a.rois(), nullptr);
		// Stops before indexing when a pointer is null or the sizes differ, but still returns the
		// expectations so the caller can go on.
		if (!g || !a.rois() || a.events().size() != expected.size())
			return expected;
		EXPECT_EQ(g->coordinateSystem(), 1);
		EXPECT_NEAR(g->bounds().height(), frameHeight(*g, p.endDepth), 1e-9);
		EXPECT_EQ(a.rois()->size(), int(expected.size()));
		for (int i = 0; i < int(expected.size()); ++i)
		{
			expectEvent(a.events()[i], expected[i], p, 1e-12, "event " + std::to_string(i));
			expectDelays(a.events()[i], t, e);
			const auto region = expectedRegion(expected[i], e, frameHeight(*g, p.endDepth));
			EXPECT_TRUE(a.rois()->roi(i).isEquivalent(region, 1e-9)) << "region " << i;
			EXPECT_EQ(a.rois()->roi(i).points.size(), 4u);
		}
		const UltrasoundMetadata& m = a.ultrasoundMetadata();
		EXPECT_EQ(m.mode, 6);
		EXPECT_FALSE(m.harmonic);
		EXPECT_EQ(m.depthStart, 0.0);
		EXPECT_EQ(m.depthEnd, p.endDepth);
		// Lines are 2N - 1 for N elements, e.g. 255 for 128.
		EXPECT_EQ(m.numberOfLines, 2 * t.numElements() - 1);
		// Three samples per wavelength over the depth: 40 mm / 0.308 mm * 3 = 389.6, so 390.
		EXPECT_EQ(m.samplesPerLine, int(std::ceil(p.endDepth / (p.speedOfSound / p.pulseFrequency) * 3)));
		// Unfocused waves report a focal depth of 0.
		EXPECT_EQ(m.focalDepth, 0.0);
		EXPECT_EQ(m.transmitFrequency, p.pulseFrequency);
		EXPECT_EQ(m.speedOfSound, p.speedOfSound);
		return expected;
	}
}

TEST(FrameAcquisitionUltrafast, SinglePlaneWaveWithoutRangeOnALinearArray)
{
	const Transducer t = Transducer::createLinear(128, 0.3);
	// Range 0 with one aperture of 64 puts the only sub-aperture at elements 0 .. 63, with the
	// plane wave going straight down.
	const FrameParameters p = planeWaveParameters(40, 0, 1, 1, 64, 64);
	const FrameAcquisition a(t, p);
	const auto expected = expectWaves(a, p);

	ASSERT_EQ(a.events().size(), 1u);
	const auto e = linearElements(128, 0.3);
	EXPECT_EQ(a.events()[0].transmit.waveFiducial, Eigen::Vector3d(0, 1, 0));
	EXPECT_EQ(a.events()[0].transmit.waveStart, Eigen::Vector3d((e[0] + e[63]) / 2)) << "centre of elements 0 .. A - 1";
	EXPECT_EQ(a.events()[0].transmit.timeZeroPoint, e[0]) << "all projections are 0: the first element";
	const auto* g = dynamic_cast<const FrameGeometryLinear*>(a.frameGeometry().frameGeometry());
	ASSERT_NE(g, nullptr);
	// The frame spans from the first to the last element centre: 127 pitches, 38.1 mm.
	EXPECT_NEAR(g->width(), 0.3 * 127, 1e-12);
	EXPECT_EQ(g->depth(), 40.0);
	EXPECT_EQ(g->steeringAngle(), 0.0);
	EXPECT_EQ(a.ultrasoundMetadata().numberOfLines, 255);
	// Straight down, the region is the rectangle under elements 0 .. 63, reaching y = 40.
	EXPECT_TRUE(a.rois()->roi(0).isEquivalent(
	    Geometry::Polygon2D({e[0].head<2>(), {e[0].x(), 40}, {e[63].x(), 40}, e[63].head<2>()}), 1e-12));
}

TEST(FrameAcquisitionUltrafast, PlaneWaveAnglesInApertureMajorOrder)
{
	const Transducer t = Transducer::createLinear(128, 0.3);
	// Two apertures of 64 on 128 elements start at 0 and 64; three events spread the 0.2 rad range
	// to -0.1, 0, 0.1.
	const FrameParameters p = planeWaveParameters(40, 0.2, 2, 3, 64, 64);
	const FrameAcquisition a(t, p);
	expectWaves(a, p);

	ASSERT_EQ(a.events().size(), 6u);
	const auto e = linearElements(128, 0.3);
	const double angles[] = {-0.1, 0, 0.1};
	for (int i = 0; i < 6; ++i)
	{
		const double theta = angles[i % 3];
		EXPECT_NEAR((a.events()[i].transmit.waveFiducial - Eigen::Vector3d(std::sin(theta), std::cos(theta), 0)).norm(), 0, 1e-15);
		// Aperture-major order: events 0 .. 2 belong to the first aperture and 3 .. 5 to the
		// second.
		const int first = i < 3 ? 0 : 64;
		EXPECT_EQ(a.events()[i].transmit.apertureFirst, first) << "event " << i;
		EXPECT_EQ(a.events()[i].transmit.waveStart, Eigen::Vector3d((e[first] + e[first + 63]) / 2)) << "event " << i;
	}
	// r = 19.05 mm / tan(0.1) is well below 1 m: a sector from the virtual apex.
	const auto* g = dynamic_cast<const FrameGeometrySector*>(a.frameGeometry().frameGeometry());
	ASSERT_NE(g, nullptr);
	// About 189.9 mm; the opening half-angle is half the range, and the long radius adds the 40 mm
	// depth.
	const double r = 0.3 * 127 * 0.5 / std::tan(0.1);
	EXPECT_NEAR(g->openingAngle(), 0.1 * 180 / kPi, 1e-12);
	EXPECT_NEAR(g->shortRadius(), r, 1e-9);
	EXPECT_NEAR(g->longRadius(), r + 40, 1e-9);
	EXPECT_EQ(g->bottomCurvature(), 1.0);
}

namespace
{
	struct SubApertureCase
	{
		int elements;
		int aperture;
		int count;
		std::vector<int> firsts;
	};

	// Names each case in gtest output.
	void PrintTo(const SubApertureCase& c, std::ostream* os) { *os << c.elements << " elements, " << c.count << " x " << c.aperture; }

	class FrameAcquisitionSubApertures : public testing::TestWithParam<SubApertureCase>
	{
	};
}

TEST_P(FrameAcquisitionSubApertures, SpreadEvenlyWithHalvesAwayFromZero)
{
	const SubApertureCase& c = GetParam();
	// Checks the reference rounding itself before using it to judge the computed events.
	EXPECT_EQ(subApertureFirsts(c.elements, c.aperture, c.count), c.firsts) << "reference";
	const Transducer t = Transducer::createLinear(c.elements, 0.3);
	const auto e = linearElements(c.elements, 0.3);
	for (EventType type : {EventType::PlaneWave, EventType::DivergingWave})
	{
		// The diverging variant uses a 10 mm source and no steering, so only the sub-aperture
		// positions differ between cases.
		const FrameParameters p = type == EventType::PlaneWave
		                              ? planeWaveParameters(20, 0, c.count, 1, c.aperture, c.aperture)
		                              : divergingWaveParameters(20, 10, 0, c.count, 1, c.aperture, c.aperture);
		const FrameAcquisition a(t, p);
		ASSERT_EQ(a.events().size(), c.firsts.size());
		for (std::size_t i = 0; i < c.firsts.size(); ++i)
		{
			const int first = c.firsts[i];
			EXPECT_EQ(a.events()[i].transmit.waveStart, Eigen::Vector3d((e[first] + e[first + c.aperture - 1]) / 2));
			EXPECT_EQ(a.events()[i].transmit.apertureFirst, first);
			EXPECT_EQ(a.events()[i].transmit.apertureLast, first + c.aperture - 1);
		}
		expectWaves(a, p);
	}
}

// {9, 9, 3} leaves no room to move, so every sub-aperture starts at 0; {11, 4, 4} gives 0, 2.33,
// 4.67, 7, rounded to 0, 2, 5, 7.
INSTANTIATE_TEST_SUITE_P(Cases, FrameAcquisitionSubApertures,
                         testing::Values(SubApertureCase{128, 64, 2, {0, 64}}, SubApertureCase{10, 5, 3, {0, 3, 5}},
                                         SubApertureCase{10, 4, 1, {0}}, SubApertureCase{11, 4, 4, {0, 2, 5, 7}},
                                         SubApertureCase{9, 9, 3, {0, 0, 0}}, SubApertureCase{16, 1, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}));

TEST(FrameAcquisitionUltrafast, SingleDivergingWaveSitsBehindTheCentreAgainstTheSteering)
{
	const Transducer t = Transducer::createLinear(64, 0.3);
	// One event over a 0.4 rad range is steered by -0.2 rad; 33 of 64 elements starting at 0 put
	// the centre between elements 0 and 32.
	const FrameParameters p = divergingWaveParameters(40, 20, 0.4, 1, 1, 33, 33);
	const FrameAcquisition a(t, p);
	expectWaves(a, p);

	ASSERT_EQ(a.events().size(), 1u);
	const auto e = linearElements(64, 0.3);
	const Eigen::Vector3d centre = (e[0] + e[32]) / 2;
	// 20 * (sin 0.2, -cos 0.2) ≈ (3.97, -19.6) mm from the centre.
	const Eigen::Vector3d source = centre + 20 * Eigen::Vector3d(-std::sin(-0.2), -std::cos(-0.2), 0);
	EXPECT_NEAR((a.events()[0].transmit.waveFiducial - source).norm(), 0, 1e-12);
	EXPECT_GT(a.events()[0].transmit.waveFiducial.x(), centre.x()) << "steered left, the source lies right";
	EXPECT_LT(a.events()[0].transmit.waveFiducial.y(), 0.0);
}

TEST(FrameAcquisitionUltrafast, ConvexArrayFramesAreTheFanOfTheArc)
{
	const double radius = 40, pitch = 0.4;
	const Transducer t = Transducer::createConvex(64, pitch, radius);
	// One plane-wave set, and one diverging set with two sub-apertures and a narrower aperture, on
	// the same array.
	for (const FrameParameters& p : {planeWaveParameters(50, 0.3, 1, 5, 64, 64), divergingWaveParameters(50, 30, 0.5, 2, 3, 33, 33)})
	{
		SCOPED_TRACE(int(p.eventType));
		const FrameAcquisition a(t, p);
		expectWaves(a, p);
		const auto* g = dynamic_cast<const FrameGeometryConvex*>(a.frameGeometry().frameGeometry());
		ASSERT_NE(g, nullptr);
		// The frame's arc is the array's own radius.
		EXPECT_EQ(g->shortRadius(), radius);
		// Half the arc: 63 pitches of 0.4 mm on a 40 mm radius span 0.63 rad, so the half-angle is
		// 0.315 rad, about 18.05°.
		EXPECT_NEAR(g->openingAngle(), pitch * 63 / radius * 0.5 * 180 / kPi, 1e-12);
		EXPECT_EQ(g->depth(), 50.0);
	}
}

TEST(FrameAcquisitionUltrafast, VirtualApexBeyondOneMetreGivesALinearFrame)
{
	// Find a steering range whose virtual apex lies exactly 1000 mm behind a 38.1 mm array.
	const double halfWidth = 0.3 * 127 * 0.5;
	std::optional<double> atThreshold;
	// Starting guess from the apex formula halfWidth / tan(range / 2) = 1000; rounding can keep
	// this from giving 1000 exactly.
	double range = 2 * std::atan(halfWidth / 1000);
	// Tries candidates from 200 representable doubles below the guess up to 200 above, keeping the
	// first whose apex computes to exactly 1000.0.
	for (int step = -200; step <= 200 && !atThreshold; ++step)
	{
		double candidate = range;
		for (int k = 0; k < std::abs(step); ++k)
			candidate = std::nextafter(candidate, step < 0 ? 0.0 : 1.0);
		if (halfWidth / std::tan(candidate * 0.5) == 1000.0)
			atThreshold = candidate;
	}
	ASSERT_TRUE(atThreshold) << "no range gives exactly 1000 mm";
	// The neighbouring doubles on either side, confirmed to put the apex on either side of 1000
	// mm.
	const double wider = std::nextafter(*atThreshold, 1.0);
	const double narrower = std::nextafter(*atThreshold, 0.0);
	ASSERT_LE(halfWidth / std::tan(wider * 0.5), 1000.0);
	ASSERT_GT(halfWidth / std::tan(narrower * 0.5), 1000.0);

	const Transducer t = Transducer::createLinear(128, 0.3);
	for (EventType type : {EventType::PlaneWave, EventType::DivergingWave})
	{
		// Two events per set so the range is really spread to ±range / 2.
		auto parameters = [&](double r) {
			return type == EventType::PlaneWave ? planeWaveParameters(30, r, 1, 2, 32, 32)
			                                    : divergingWaveParameters(30, 15, r, 1, 2, 31, 31);
		};
		const FrameAcquisition exactly(t, parameters(*atThreshold));
		const auto* sector = dynamic_cast<const FrameGeometrySector*>(exactly.frameGeometry().frameGeometry());
		// 1000 mm is inclusive for sectors: one ulp narrower already gives a linear frame, and so
		// does no steering at all.
		ASSERT_NE(sector, nullptr) << "exactly 1000 mm stays a sector";
		EXPECT_EQ(sector->shortRadius(), 1000.0);
		EXPECT_NE(dynamic_cast<const FrameGeometrySector*>(FrameAcquisition(t, parameters(wider)).frameGeometry().frameGeometry()), nullptr);
		EXPECT_NE(dynamic_cast<const FrameGeometryLinear*>(FrameAcquisition(t, parameters(narrower)).frameGeometry().frameGeometry()), nullptr);
		EXPECT_NE(dynamic_cast<const FrameGeometryLinear*>(FrameAcquisition(t, parameters(0.0)).frameGeometry().frameGeometry()), nullptr);
		expectWaves(exactly, parameters(*atThreshold));
	}
}

namespace
{
	struct AcquisitionCase
	{
		const char* name;
		Transducer transducer;
		FrameParameters parameters;
	};

	// Names each case in gtest output.
	void PrintTo(const AcquisitionCase& c, std::ostream* os) { *os << c.name; }

	class FrameAcquisitionUltrafastEndTime : public testing::TestWithParam<AcquisitionCase>
	{
	};
}

TEST_P(FrameAcquisitionUltrafastEndTime, CoversEveryEchoFromTheFrameBottomInsideTheRegions)
{
	const AcquisitionCase& c = GetParam();
	const FrameParameters& p = c.parameters;
	const FrameAcquisition a(c.transducer, p);
	const auto expected = expectWaves(a, p);
	ASSERT_FALSE(a.events().empty());
	ASSERT_EQ(a.events().size(), expected.size());

	// Every event must share one end time, so the first event's value stands for all.
	const double endTime = a.events()[0].receive.endTime;
	for (const auto& event : a.events())
	{
		EXPECT_EQ(event.receive.endTime, endTime) << "one end time for all events";
		EXPECT_EQ(event.receive.startTime, 0.0);
	}

	const FrameGeometry& g = *a.frameGeometry().frameGeometry();
	const auto e = elementsOf(c.transducer);
	const double c0 = p.speedOfSound;
	int covered = 0;
	double latestBottom = 0;
	for (int b = 0; b < int(expected.size()); ++b)
		for (int i = 0; i <= 4000; ++i)
		{
			// 4001 samples along the frame bottom (v = 1); only samples inside the event's region
			// count.
			const Eigen::Vector2d bottom = framePoint(g, i / 4000.0, 1.0);
			if (!a.rois()->roi(b).includesPoint(bottom))
				continue;
			++covered;
			const double t = roundTrip(bottom, expected[b], e, c0);
			latestBottom = std::max(latestBottom, t);
			// The 1e-12 s slack absorbs rounding differences between the library and the
			// reference.
			EXPECT_LE(t, endTime + 1e-12) << "event " << b << " at u = " << i / 4000.0;
		}
	EXPECT_GT(covered, 0);

	// ... and not much later than the latest echo from anywhere in the frame inside the regions.
	const int n = 120;
	double latestInside = 0, cell = 0;
	for (int b = 0; b < int(expected.size()); ++b)
		for (int i = 0; i <= n; ++i)
			for (int j = 0; j <= n; ++j)
			{
				const Eigen::Vector2d point = framePoint(g, double(i) / n, double(j) / n);
				// Largest distance between grid neighbours, so the bound below scales with the
				// grid's coarseness; at i or j = n the neighbour lies one step beyond the frame.
				cell = std::max({cell, (framePoint(g, double(i + 1) / n, double(j) / n) - point).norm(),
				                 (framePoint(g, double(i) / n, double(j + 1) / n) - point).norm()});
				if (a.rois()->roi(b).includesPoint(point))
					latestInside = std::max(latestInside, roundTrip(point, expected[b], e, c0));
			}
	// A round trip changes by at most 2 / c per millimetre moved, because both legs are distances
	// or projections; the slack allows two cells of that.
	EXPECT_LE(endTime, std::max(latestInside, latestBottom) + 2.0 / c0 * 2 * cell);
}

namespace
{
	/// The latest round trip (s) over the frame as scanned: for every event and column the deepest of
	/// the rows inside the event's region, tried one by one from the bottom up.
	double latestScannedEcho(const FrameAcquisition& a, const std::vector<ExpectedEvent>& expected,
	                         const std::vector<Eigen::Vector3d>& e, double c)
	{
		const FrameGeometry& g = *a.frameGeometry().frameGeometry();
		const int columns = a.ultrasoundMetadata().numberOfLines;
		// The frame grid as the metadata describes it: one column per line and one row per sample.
		const int rows = a.ultrasoundMetadata().samplesPerLine;
		double latest = 0;
		for (int b = 0; b < int(expected.size()); ++b)
			for (int i = 0; i < columns; ++i)
				for (int n = rows - 1; n >= 0; --n)
				{
					// A single column or a single row sits at the middle.
					const double u = columns > 1 ? double(i) / (columns - 1) : 0.5;
					const double v = rows > 1 ? double(n) / (rows - 1) : 0.5;
					const Eigen::Vector2d point = g.transformPoint({u, v}, FrameGeometry::NormalizedToMm);
					if (a.rois()->roi(b).includesPoint(point))
					{
						latest = std::max(latest, roundTrip(point, expected[b], e, c));
						break;
					}
				}
		return latest;
	}

	struct BottomEchoes
	{
		double latest = 0;   ///< s, over the samples of the bottom inside a region
		double spacing = 0;  ///< mm, the largest distance between neighbouring samples
		// Number of (sample, event) pairs where the sample lies inside that event's region.
		int inside = 0;
	};

	/// The latest round trip over `samples` points of the frame bottom, inside each event's region.
	BottomEchoes latestBottomEcho(const FrameAcquisition& a, const std::vector<ExpectedEvent>& expected,
	                              const std::vector<Eigen::Vector3d>& e, double c, int samples)
	{
		const FrameGeometry& g = *a.frameGeometry().frameGeometry();
		BottomEchoes echoes;
		// Starts at the first sample, so the first step adds a spacing of 0.
		Eigen::Vector2d previous = framePoint(g, 0.0, 1.0);
		for (int i = 0; i < samples; ++i)
		{
			// samples must be at least 2 for this division.
			const Eigen::Vector2d bottom = framePoint(g, double(i) / (samples - 1), 1.0);
			echoes.spacing = std::max(echoes.spacing, (bottom - previous).norm());
			previous = bottom;
			for (int b = 0; b < int(expected.size()); ++b)
				if (a.rois()->roi(b).includesPoint(bottom))
				{
					++echoes.inside;
					echoes.latest = std::max(echoes.latest, roundTrip(bottom, expected[b], e, c));
				}
		}
		return echoes;
	}
}

// The end time is the latest echo of the scan or of the frame bottom inside the regions, and not
// later: a bound far tighter than the 1 % an inflated end time would add.
TEST_P(FrameAcquisitionUltrafastEndTime, IsTheLatestEchoOfTheScanOrTheFrameBottom)
{
	const AcquisitionCase& c = GetParam();
	const FrameParameters& p = c.parameters;
	const FrameAcquisition a(c.transducer, p);
	// Expectations only; the other end-time test already runs expectWaves on the same cases.
	const auto expected = expectedWaves(c.transducer, p);
	ASSERT_EQ(a.events().size(), expected.size());
	const auto e = elementsOf(c.transducer);
	const double scanned = latestScannedEcho(a, expected, e, p.speedOfSound);
	const BottomEchoes bottom = latestBottomEcho(a, expected, e, p.speedOfSound, 4001);
	ASSERT_GT(bottom.inside, 0);
	ASSERT_GT(scanned, 0.0);

	const double endTime = a.events()[0].receive.endTime;
	const double latest = std::max(scanned, bottom.latest);
	// Between two samples of the bottom the round trip grows by at most 2 / c per mm.
	const double sampling = 2 * bottom.spacing / p.speedOfSound;
	// The lower bounds allow only 1e-15 s; the upper bound also allows the sampling slack.
	EXPECT_GE(endTime, scanned - 1e-15);
	EXPECT_GE(endTime, bottom.latest - 1e-15);
	EXPECT_LE(endTime, latest + sampling + 1e-15);
	// With 4001 samples, the slack stays under 0.1 % of the latest echo.
	EXPECT_LT(sampling, 1e-3 * latest) << "the bound is that tight";
}

// Covers linear and sector frames, several sub-apertures, receive apertures narrower than transmit
// (64/48, 32/12, 33/25) and convex arrays, for both wave types.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameAcquisitionUltrafastEndTime,
    testing::Values(
        AcquisitionCase{"planeLinearFrame", Transducer::createLinear(128, 0.3), planeWaveParameters(40, 0, 1, 1, 64, 64)},
        AcquisitionCase{"planeSteeredSector", Transducer::createLinear(128, 0.3), planeWaveParameters(40, 0.3, 1, 5, 128, 128)},
        AcquisitionCase{"planeSubApertures", Transducer::createLinear(128, 0.3), planeWaveParameters(35, 0.2, 3, 3, 64, 48)},
        AcquisitionCase{"planeSmallReceive", Transducer::createLinear(64, 0.2), planeWaveParameters(30, 0.5, 2, 4, 32, 12)},
        AcquisitionCase{"planeConvex", Transducer::createConvex(64, 0.4, 40), planeWaveParameters(50, 0.3, 1, 5, 64, 64)},
        AcquisitionCase{"divergingSector", Transducer::createLinear(64, 0.3), divergingWaveParameters(40, 20, 0.4, 1, 3, 33, 33)},
        AcquisitionCase{"divergingLinearFrame", Transducer::createLinear(64, 0.3), divergingWaveParameters(30, 10, 0, 3, 1, 21, 21)},
        AcquisitionCase{"divergingConvex", Transducer::createConvex(64, 0.4, 40), divergingWaveParameters(50, 30, 0.5, 2, 3, 33, 25)}),
    [](const testing::TestParamInfo<AcquisitionCase>& info) { return std::string(info.param.name); });

TEST(FrameAcquisitionUltrafast, EndTimeIgnoresTheEstimates)
{
	// One plane wave straight down from the whole array: its region is the frame, and the latest
	// echo comes from a bottom corner, (30 mm down, then to the far end of the 18.9 mm array). The
	// first estimates (to a full receive aperture of 64 pitches, plus 2 %) are later.
	const Transducer t = Transducer::createLinear(64, 0.3);
	const FrameParameters p = planeWaveParameters(30, 0, 1, 1, 64, 64);
	const FrameAcquisition a(t, p);
	ASSERT_EQ(a.events().size(), 1u);
	// 30 + hypot(30, 18.9) = 65.457 mm, about 4.2505e-5 s.
	const double corner = (30 + std::hypot(30, 0.3 * 63)) / kSpeedOfSound;
	// (30 + 35.618) * 1.02 = 66.93 mm, about 4.346e-5 s, roughly 2.25 % later than the corner.
	const double estimate = endTimeEstimate(30, 0.3, 64, kSpeedOfSound);
	ASSERT_GT(estimate, corner * 1.01);
	EXPECT_NEAR(a.events()[0].receive.endTime, corner, 1e-15);
}

TEST(FrameAcquisitionUltrafast, EndTimeStaysZeroWhenNoFramePointLiesInARegion)
{
	// A single element sends a wave steered by -0.0001 rad: its region is the segment from that
	// element along the wave, which leaves the frame (a rectangle, the apex being 1.5 m away) at
	// its top corner. With one row (half way down: a pulse frequency of 10 kHz, a pulse short
	// enough to end before the echo) and three columns, no frame point lies on it.
	const Transducer t = Transducer::createLinear(2, 0.3);
	{
		FrameParameters p = planeWaveParameters(30, 2e-4, 1, 1, 1, 1);
		// A wavelength of 154 mm gives ceil(30 / 154 * 3) = 1 sample per line.
		p.pulseFrequency = 1e4;
		p.pulseLength = 0.3;
		const FrameAcquisition a(t, p);
		ASSERT_EQ(a.events().size(), 1u);
		ASSERT_NE(dynamic_cast<const FrameGeometryLinear*>(a.frameGeometry().frameGeometry()), nullptr);
		EXPECT_LE(a.ultrasoundMetadata().samplesPerLine, 1);
		const auto expected = expectedWaves(t, p);
		const auto e = elementsOf(t);
		ASSERT_EQ(latestScannedEcho(a, expected, e, kSpeedOfSound), 0.0) << "a frame point lies in the region";
		ASSERT_EQ(latestBottomEcho(a, expected, e, kSpeedOfSound, 4001).inside, 0);
		EXPECT_EQ(a.events()[0].receive.endTime, 0.0);
		// The estimate is positive, so the zero end time comes from the empty regions and not from
		// the estimate.
		EXPECT_GT(endTimeEstimate(30, 0.3, 1, kSpeedOfSound), 0.0);
	}
}

TEST(FrameAcquisitionUltrafast, EndTimeDoesNotDependOnTheThreadCount)
{
	const int threads = omp_get_max_threads();
	const Transducer t = Transducer::createLinear(64, 0.3);
	const FrameParameters p = planeWaveParameters(30, 0.4, 2, 7, 32, 32);
	// The caller's thread count is restored before any assertion can return early.
	omp_set_num_threads(1);
	const FrameAcquisition serial(t, p);
	omp_set_num_threads(4);
	const FrameAcquisition parallel(t, p);
	omp_set_num_threads(threads);
	// 2 apertures × 7 events.
	ASSERT_EQ(serial.events().size(), 14u);
	// Compared exactly: the result with 4 threads must match the serial one bit for bit.
	EXPECT_EQ(serial.events()[0].receive.endTime, parallel.events()[0].receive.endTime);
	EXPECT_TRUE(serial == parallel);
}

TEST(FrameAcquisitionUltrafast, NoWavesGiveNoEventsButAFrame)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	// Zero plane-wave apertures, zero events per aperture, and zero diverging apertures.
	for (const FrameParameters& p : {planeWaveParameters(30, 0.2, 0, 3, 16, 16), planeWaveParameters(30, 0.2, 2, 0, 16, 16),
	                                 divergingWaveParameters(30, 10, 0.2, 0, 3, 16, 16)})
	{
		const FrameAcquisition a(t, p);
		EXPECT_TRUE(a.events().empty());
		ASSERT_NE(a.rois(), nullptr);
		EXPECT_EQ(a.rois()->size(), 0);
		EXPECT_NE(a.frameGeometry().frameGeometry(), nullptr);
		// The frame still follows the array, with 2 * 32 - 1 lines.
		EXPECT_EQ(a.ultrasoundMetadata().numberOfLines, 63);
	}
}

namespace
{
	struct RefusedCase
	{
		const char* name;
		Transducer transducer;
		FrameParameters parameters;
		std::string message;
	};

	void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

	class FrameAcquisitionRefused : public testing::TestWithParam<RefusedCase>
	{
	};
}

// Refused as `configure` refuses them: logged, and the acquisition is a default one, which reads
// back as itself.
TEST_P(FrameAcquisitionRefused, LogsAndComputesNothing)
{
	const RefusedCase& c = GetParam();
	LogCapture log;
	std::optional<FrameAcquisition> a;
	// Emplaced inside EXPECT_NO_THROW, so a throw is reported and the ASSERT below stops the test.
	EXPECT_NO_THROW(a.emplace(c.transducer, c.parameters));
	ASSERT_TRUE(a);
	EXPECT_TRUE(log.contains(Velquari::Log::Error, kCategory, c.message));
	// The expected message and nothing else is logged.
	EXPECT_EQ(log.count(), 1);
	EXPECT_FALSE(a->frameParameters()) << "nothing is kept";
	EXPECT_TRUE(a->transducer() == Transducer());
	EXPECT_TRUE(a->events().empty());
	EXPECT_EQ(a->rois(), nullptr);
	EXPECT_EQ(a->frameGeometry().frameGeometry(), nullptr);
	EXPECT_TRUE(a->ultrasoundMetadata() == UltrasoundMetadata());
}

namespace
{
	FrameParameters withEventType(FrameParameters p, int type)
	{
		// Casts any int into the enum, including 7 and -1, which the refusal messages call
		// unknown.
		p.eventType = static_cast<EventType>(type);
		return p;
	}

	template <class Change>
	FrameParameters changed(FrameParameters p, Change change)
	{
		// p is a copy, so a builder's result can be tweaked inline.
		change(p);
		return p;
	}

	// Shared by most refused cases; its 64 elements set the aperture limits they exceed.
	const Transducer kLinear64 = Transducer::createLinear(64, 0.3);
}

// Worked counts: 64 apertures × 65 events = 4160 events, and 30 mm over a 1.54e-6 mm wavelength at
// 3 samples each is 58441558.4, rounded up to 58441559 samples. Ten gaps of 3.2 mm on a 5 mm
// radius span 6.4 rad, above 2π. For the largest counts, the message names the aperture count
// rather than a product of counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAcquisitionRefused,
    testing::Values(
        RefusedCase{"planeTransmitTooWide", kLinear64, planeWaveParameters(30, 0.2, 2, 3, 65, 16),
                    "maxTransmitAperture 65 exceeds the transducer's 64 elements; no events computed"},
        RefusedCase{"planeReceiveTooWide", kLinear64, planeWaveParameters(30, 0.2, 1, 3, 16, 100),
                    "maxReceiveAperture 100 exceeds the transducer's 64 elements; no events computed"},
        RefusedCase{"divergingTooWide", kLinear64, divergingWaveParameters(30, 10, 0.2, 3, 3, 64, 65),
                    "maxReceiveAperture 65 exceeds the transducer's 64 elements; no events computed"},
        RefusedCase{"unknownEventType", kLinear64, withEventType(planeWaveParameters(30, 0.2, 1, 3, 16, 16), 7),
                    "Unknown eventType value 7 during configure"},
        RefusedCase{"negativeEventType", kLinear64, withEventType(planeWaveParameters(30, 0.2, 1, 3, 16, 16), -1),
                    "Unknown eventType value -1 during configure"},
        RefusedCase{"noElementsPlaneWave", Transducer(), planeWaveParameters(30, 0.2, 1, 3, 0, 0),
                    "The transducer has no elements; no events computed"},
        RefusedCase{"noElementsDivergingWave", Transducer(), divergingWaveParameters(30, 10, 0.2, 1, 3, 1, 1),
                    "The transducer has no elements; no events computed"},
        // Empty apertures would reach the event factories, which have no event to give.
        RefusedCase{"planeEmptyApertures", Transducer::createLinear(16, 0.3), planeWaveParameters(30, 0.2, 2, 2, 0, 0),
                    "maxTransmitAperture 0 is below 1 element; no events computed"},
        RefusedCase{"planeEmptyReceive", Transducer::createLinear(16, 0.3), planeWaveParameters(30, 0.2, 2, 2, 8, 0),
                    "maxReceiveAperture 0 is below 1 element; no events computed"},
        RefusedCase{"divergingEmptyApertures", Transducer::createLinear(16, 0.3),
                    divergingWaveParameters(30, 10, 0.2, 2, 2, -3, 4),
                    "maxTransmitAperture -3 is below 1 element; no events computed"},
        RefusedCase{"focusedEmptyTransmit", Transducer::createLinear(16, 0.3), focusedParameters(30, 20, 0, 4, 0, 8),
                    "maxTransmitAperture 0 is below 1 element; no events computed"},
        // Counts no sequence has.
        RefusedCase{"focusedBeams", kLinear64, focusedParameters(30, 20, 0, 4097, 16, 16),
                    "4097 events per frame are more than the 4096 supported; no events computed"},
        RefusedCase{"planeApertures", kLinear64, planeWaveParameters(30, 0.2, 1000000, 1, 16, 16),
                    "numberApertures 1000000 is more than the 4096 supported; no events computed"},
        RefusedCase{"planeEventsPerAperture", kLinear64, planeWaveParameters(30, 0.2, 1, 100000, 16, 16),
                    "100000 events per frame are more than the 4096 supported; no events computed"},
        RefusedCase{"divergingEventsPerFrame", kLinear64, divergingWaveParameters(30, 10, 0.2, 64, 65, 16, 16),
                    "4160 events per frame are more than the 4096 supported; no events computed"},
        RefusedCase{"divergingLargestCounts", kLinear64, divergingWaveParameters(30, 10, 0.2, 2147483647, 2147483647, 16, 16),
                    "numberApertures 2147483647 is more than the 4096 supported; no events computed"},
        RefusedCase{"samplesPerLine", kLinear64, changed(planeWaveParameters(30, 0.2, 1, 2, 16, 16), [](auto& p) { p.pulseFrequency = 1e12; }),
                    "58441559 samples per line (endDepth 30 mm, speedOfSound 1540000 mm/s, pulseFrequency 1000000000000 Hz) "
                    "are more than the 65536 supported; no events computed"},
        // Values that make every number of the frame NaN or infinite.
        RefusedCase{"speedOfSoundZero", kLinear64, changed(focusedParameters(30, 20, 0, 8, 16, 16), [](auto& p) { p.speedOfSound = 0; }),
                    "speedOfSound 0 is not a finite value above 0; no events computed"},
        RefusedCase{"endDepthNegative", kLinear64, changed(planeWaveParameters(30, 0.2, 1, 2, 16, 16), [](auto& p) { p.endDepth = -1; }),
                    "endDepth -1 is not a finite value above 0; no events computed"},
        RefusedCase{"arcOfAFullCircle", Transducer::createConvex(11, 3.2, 5), focusedParameters(30, 20, 0, 4, 4, 4),
                    "The transducer's arc of 6.4 rad is a full circle or more; no events computed"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(FrameAcquisitionUltrafast, ReceiveSamplingFrequencyChangesParametersAndEventsButNotEndTimes)
{
	const Transducer t = Transducer::createLinear(32, 0.3);
	FrameAcquisition computed(t, planeWaveParameters(30, 0.2, 1, 3, 16, 16));
	const double endTime = computed.events()[0].receive.endTime;
	// Rewrites the sampling frequency in the stored parameters and in every event, leaving the end
	// times as computed.
	computed.setReceiveSamplingFrequency(25e6);
	EXPECT_EQ(computed.frameParameters()->receiveSamplingFrequency, 25e6);
	for (const auto& event : computed.events())
	{
		EXPECT_EQ(event.receive.samplingFrequency, 25e6);
		EXPECT_EQ(event.receive.endTime, endTime);
	}

	// Built from events, the acquisition has no parameters, yet the setter still rewrites its
	// events.
	FrameAcquisition fromEvents(t, computed.events());
	fromEvents.setReceiveSamplingFrequency(10e6);
	EXPECT_FALSE(fromEvents.frameParameters());
	for (const auto& event : fromEvents.events())
		EXPECT_EQ(event.receive.samplingFrequency, 10e6);
}

TEST(FrameAcquisitionUltrafast, LargestSampleCountStaysCovered)
{
	// 65536 samples per line: the largest frame taken; the frame bottom is still covered.
	const Transducer t = Transducer::createLinear(8, 0.3);
	FrameParameters fine = planeWaveParameters(30, 0.3, 1, 2, 4, 4);
	// Wavelength 90 / 65535.5 mm, so 30 mm at 3 samples per wavelength is 65535.5, rounded up to
	// 65536, the largest count not refused.
	fine.pulseFrequency = 65535.5 / 90 * kSpeedOfSound;
	LogCapture log;
	const FrameAcquisition a(t, fine);
	// Nothing is logged at the limit.
	EXPECT_EQ(log.count(), 0);
	EXPECT_EQ(a.ultrasoundMetadata().samplesPerLine, 65536);
	const auto expected = expectedWaves(t, fine);
	ASSERT_EQ(a.events().size(), expected.size());
	const double endTime = a.events()[0].receive.endTime;
	const auto e = linearElements(8, 0.3);
	for (int b = 0; b < int(expected.size()); ++b)
		for (int i = 0; i <= 1000; ++i)
		{
			const Eigen::Vector2d bottom = framePoint(*a.frameGeometry().frameGeometry(), i / 1000.0, 1.0);
			if (!a.rois()->roi(b).includesPoint(bottom))
				continue;
			EXPECT_LE(roundTrip(bottom, expected[b], e, kSpeedOfSound), endTime + 1e-12);
		}
	// The finer sampling moves the end time by less than 1e-9 s from that of the default 5 MHz
	// pulse.
	EXPECT_NEAR(endTime, FrameAcquisition(t, planeWaveParameters(30, 0.3, 1, 2, 4, 4)).events()[0].receive.endTime, 1e-9);
}

// One element is no array: the factories refuse it, as `configure` does. Apertures of one element
// on the smallest array there is give finite frames.
TEST(FrameAcquisitionUltrafast, OneElementAperturesGiveFiniteFrames)
{
	for (const Transducer& t : {Transducer::createLinear(1, 0.3), Transducer::createConvex(1, 0.3, 20)})
		EXPECT_TRUE(t == Transducer());
	// Every event type, steered and unsteered, with one-element apertures.
	const std::vector<FrameParameters> parameters = {
	    focusedParameters(30, 20, 0.1, 3, 1, 1), focusedParameters(30, 20, 0, 1, 1, 1),
	    planeWaveParameters(30, 0, 1, 1, 1, 1),  planeWaveParameters(30, 0.2, 2, 3, 1, 1),
	    divergingWaveParameters(30, 10, 0, 1, 2, 1, 1), divergingWaveParameters(30, 10, 0.3, 1, 3, 1, 1)};
	// Two elements, linear and convex.
	for (const Transducer& t : {Transducer::createLinear(2, 0.3), Transducer::createConvex(2, 0.3, 20)})
		for (const FrameParameters& p : parameters)
		{
			SCOPED_TRACE(std::to_string(int(p.eventType)) + (t.isConvex() ? " convex" : " linear"));
			LogCapture log;
			const FrameAcquisition a(t, p);
			EXPECT_EQ(log.count(Velquari::Log::Error), 0);
			EXPECT_FALSE(a.events().empty());
			EXPECT_NE(a.frameGeometry().frameGeometry(), nullptr);
			EXPECT_TRUE(allFinite(a));
			for (const auto& event : a.events())
			{
				// A one-element aperture starts and ends on the same element.
				EXPECT_EQ(event.transmit.apertureLast, event.transmit.apertureFirst);
				EXPECT_GT(event.receive.endTime, 0.0);
			}
		}
}
