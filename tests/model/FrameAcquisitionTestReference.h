/*
 * Re-derives, independently of FrameAcquisition, what each computed event, region and end time
 * should be. Element positions from linearElements or convexElements feed apertureAround and
 * expectedEvent, and the resulting ExpectedEvent then drives transmitTime and roundTrip.
 * framePoint maps normalised frame coordinates to millimetres for each geometry type, so tests can
 * sample the frame without calling the geometry's own transform. The parameter builders fill the
 * fields shared by every event type before the type-specific block. expectEvent, expectDelays and
 * allFinite compare a computed acquisition against these references and report through gtest to
 * the running test.
 */
#pragma once

// Independent reference computations for the frame-acquisition tests: element positions, apertures,
// time-zero points, sub-aperture centres, wave angles, frame bottoms and round-trip times, each
// written from the formulas, plus parameter builders shared by the test files.

#include "model/FrameAcquisition.h"

#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace FrameAcquisitionReference
{
	using namespace Velquari;
	using namespace Velquari::US;

	// Units throughout are millimetres, seconds and hertz, with pulse length in cycles; the
	// wavelength kSpeedOfSound / kPulseFrequency is therefore 0.308 mm.
	constexpr double kPi = 3.14159265358979323846;
	constexpr double kSpeedOfSound = 1.54e6;     // mm/s
	constexpr double kPulseFrequency = 5e6;      // Hz
	constexpr double kPulseLength = 2;           // cycles
	constexpr double kSamplingFrequency = 40e6;  // Hz

	// Geometry getters hold degrees, while every angle in this file is in radians, so the getters'
	// values pass through here first.
	inline double radians(double degrees) { return degrees * kPi / 180.0; }

	inline std::vector<Eigen::Vector3d> linearElements(int n, double pitch)
	{
		std::vector<Eigen::Vector3d> e;
		for (int i = 0; i < n; ++i)
			e.emplace_back(i * pitch + (1 - n) * 0.5 * pitch, 0.0, 0.0);
		return e;
	}

	inline std::vector<Eigen::Vector3d> convexElements(int n, double pitch, double radius)
	{
		std::vector<Eigen::Vector3d> e;
		for (int i = 0; i < n; ++i)
		{
			// Angle of element i measured from the middle of the array; the step pitch / radius
			// keeps neighbours one pitch of arc apart.
			const double a = i * (pitch / radius) - (n - 1) * (pitch / radius) * 0.5;
			// The arc's centre is at (0, -radius), so the middle of the array touches the origin
			// and the outer elements drop below y = 0.
			e.emplace_back(radius * std::sin(a), radius * std::cos(a) - radius, 0.0);
		}
		return e;
	}

	inline std::vector<Eigen::Vector3d> elementsOf(const Transducer& t)
	{
		// radiusCurvature is dereferenced only for convex transducers.
		return t.isConvex() ? convexElements(t.numElements(), t.pitch(), *t.radiusCurvature())
		                    : linearElements(t.numElements(), t.pitch());
	}

	// Inclusive indices of a contiguous run of elements.
	struct Aperture
	{
		int first;
		int last;
	};

	/// The n elements nearest to `point`; ties at the threshold go to the lower indices.
	inline Aperture apertureAround(const std::vector<Eigen::Vector3d>& e, const Eigen::Vector3d& point, int n)
	{
		const int count = int(e.size());
		// An aperture as wide as the array or wider takes the whole array.
		if (n >= count)
			return {0, count - 1};
		std::vector<double> d;
		for (const auto& x : e)
			d.push_back((x - point).norm());
		std::vector<double> sorted = d;
		std::sort(sorted.begin(), sorted.end());
		// The n-th smallest distance, so n must be at least 1. Scanning up from index 0, the first
		// element within it starts a run of n elements. Example: elements at -1.5, -0.5, 0.5, 1.5
		// and the point 0 give distances 1.5, 0.5, 0.5, 1.5; n = 2 gives threshold 0.5 and {1, 2},
		// while n = 3 gives threshold 1.5 and {0, 2}.
		const double threshold = sorted[n - 1];
		int first = 0;
		while (d[first] > threshold)
			++first;
		return {first, first + n - 1};
	}

	/// What one computed event must hold, derived from its origin and wave fiducial.
	struct ExpectedEvent
	{
		EventType type;
		Aperture transmit;
		Aperture receive;
		Eigen::Vector3d start;
		// Focus for focused events, unit propagation direction for plane waves, and virtual source
		// for diverging waves; transmitTime and expectDelays read it that way.
		Eigen::Vector3d fiducial;
		// The transmit element whose delay is zero.
		Eigen::Vector3d timeZero;
	};

	inline ExpectedEvent expectedEvent(EventType type, const std::vector<Eigen::Vector3d>& e,
	                                   const Eigen::Vector3d& origin, const Eigen::Vector3d& fiducial, int nTx, int nRx)
	{
		// Transmit and receive apertures are centred on the same origin; timeZero is filled by the
		// loop below.
		ExpectedEvent x{type, apertureAround(e, origin, nTx), apertureAround(e, origin, nRx), origin, fiducial, {}};
		// Focused events look for the largest distance to the focus, so they start from 0; the
		// other two types look for a minimum.
		double best = type == EventType::Focused ? 0.0 : std::numeric_limits<double>::max();
		for (int i = x.transmit.first; i <= x.transmit.last; ++i)
		{
			const double focusedDistance = (e[i] - fiducial).norm();
			const double projection = e[i].dot(fiducial);
			// The comparisons are strict, so ties keep the lowest index. A plane wave straight
			// down projects every element to 0 and therefore picks the first transmit element.
			if (type == EventType::Focused && focusedDistance > best)
				best = focusedDistance, x.timeZero = e[i];
			else if (type == EventType::PlaneWave && projection < best)
				best = projection, x.timeZero = e[i];
			else if (type == EventType::DivergingWave && focusedDistance < best)
				best = focusedDistance, x.timeZero = e[i];
		}
		return x;
	}

	/// First elements of n sub-apertures of A elements on N, rounded half away from zero.
	inline std::vector<int> subApertureFirsts(int n, int a, int count)
	{
		std::vector<int> firsts;
		for (int i = 0; i < count; ++i)
		{
			// Spreads the first indices evenly over 0 .. n - a. A single sub-aperture sits at 0,
			// and a count of 0 gives an empty list.
			const double exact = count > 1 ? double(i) * (n - a) / (count - 1) : 0.0;
			// floor(x + 0.5) rounds halves up, which for these non-negative values is away from
			// zero. For example, 10 elements, 5 wide, 3 apertures give exact values 0, 2.5, 5 and
			// so firsts 0, 3, 5.
			firsts.push_back(int(std::floor(exact + 0.5)));
		}
		return firsts;
	}

	inline double waveAngle(double range, int events, int j)
	{
		// Angles are spread evenly from -range / 2 to +range / 2; range 0.2 over 3 events gives
		// -0.1, 0, 0.1. A single event takes -range / 2, not 0.
		return events > 1 ? -range / 2 + range * j / (events - 1) : -range / 2;
	}

	/// First receive-end estimate (s): end depth and back to the edge of a full receive aperture, +2 %.
	inline double endTimeEstimate(double depth, double pitch, int nRx, double c)
	{
		// Example: 30 mm depth, 0.3 mm pitch and 64 receive elements give (30 + 35.62) / c * 1.02,
		// about 4.346e-5 s.
		return (depth + std::hypot(depth, pitch * nRx)) / c * 1.02;
	}

	inline double transmitTime(const Eigen::Vector3d& p, const ExpectedEvent& x, double c)
	{
		// Time (s) from the firing of the time-zero element until the transmitted wave reaches p.
		switch (x.type)
		{
			case EventType::Focused:
			{
				const double toFocus = (x.timeZero - x.fiducial).norm();
				const double fromFocus = (p - x.fiducial).norm();
				// A point past the focus, in the direction from the wave start to the focus, is
				// reached after the wave has converged, so its distance from the focus adds
				// instead of subtracting.
				const bool beyond = (p - x.fiducial).dot(x.fiducial - x.start) > 0;
				return (beyond ? toFocus + fromFocus : toFocus - fromFocus) / c;
			}
			case EventType::PlaneWave:
				// Distance of p ahead of the time-zero element along the unit direction.
				return (p - x.timeZero).dot(x.fiducial) / c;
			case EventType::DivergingWave:
				// Path from the virtual source to p beyond the path to the time-zero element.
				return ((p - x.fiducial).norm() - (x.timeZero - x.fiducial).norm()) / c;
		}
		return 0;
	}

	inline double roundTrip(const Eigen::Vector2d& p2, const ExpectedEvent& x, const std::vector<Eigen::Vector3d>& e,
	                        double c)
	{
		const Eigen::Vector3d p(p2.x(), p2.y(), 0);
		// The receive leg uses the farthest element of the whole array, not just the receive
		// aperture, so the result is an upper bound on when any receiving element hears the echo.
		double farthest = 0;
		for (const auto& element : e)
			farthest = std::max(farthest, (p - element).norm());
		return transmitTime(p, x, c) + farthest / c;
	}

	/// A point of the frame at normalised (u, v), from each geometry's documented formula.
	inline Eigen::Vector2d framePoint(const FrameGeometry& g, double u, double v)
	{
		if (const auto* linear = dynamic_cast<const FrameGeometryLinear*>(&g))
		{
			// Linear frames scale depth by v and shear sideways by tan(steering) per millimetre of
			// depth.
			const double y = v * linear->depth();
			return {(u - 0.5) * linear->width() + y * std::tan(radians(linear->steeringAngle())), y};
		}
		if (const auto* sector = dynamic_cast<const FrameGeometrySector*>(&g))
		{
			// u = 0 and u = 1 map to -openingAngle and +openingAngle, so openingAngle is a
			// half-angle in degrees.
			const double theta = (2 * u - 1) * radians(sector->openingAngle());
			const double c = sector->bottomCurvature();
			// bottomCurvature blends an arc of longRadius (at 1) with the flat line longRadius /
			// cos(theta) (at 0), both measured from the apex at (0, -shortRadius).
			const double bottom = c * sector->longRadius() + (1 - c) * sector->longRadius() / std::cos(theta);
			const double rho = sector->shortRadius() + v * (bottom - sector->shortRadius());
			return Eigen::Vector2d(0, -sector->shortRadius()) + rho * Eigen::Vector2d(std::sin(theta), std::cos(theta));
		}
		if (const auto* convex = dynamic_cast<const FrameGeometryConvex*>(&g))
		{
			const double theta = (2 * u - 1) * radians(convex->openingAngle());
			// Convex frames run from the arc of shortRadius down by depth along each radial line.
			const double rho = convex->shortRadius() + v * convex->depth();
			return Eigen::Vector2d(0, -convex->shortRadius()) + rho * Eigen::Vector2d(std::sin(theta), std::cos(theta));
		}
		// Any other geometry type makes this reference cast throw std::bad_cast.
		const auto& steered = dynamic_cast<const FrameGeometryConvexSteered&>(g);
		const double theta = (2 * u - 1) * radians(steered.openingAngle());
		const double beam = theta + radians(steered.steeringAngle());
		const Eigen::Vector2d origin = Eigen::Vector2d(0, -steered.shortRadius()) +
		                               steered.shortRadius() * Eigen::Vector2d(std::sin(theta), std::cos(theta));
		return origin + v * steered.depth() * Eigen::Vector2d(std::sin(beam), std::cos(beam));
	}

	inline FrameParameters commonParameters(EventType type, double depth, int nTx, int nRx)
	{
		// Sets only the fields common to all event types; the builders below add the type-specific
		// block.
		FrameParameters p;
		p.eventType = type;
		p.endDepth = depth;
		p.pulseFrequency = kPulseFrequency;
		p.pulseLength = kPulseLength;
		p.speedOfSound = kSpeedOfSound;
		p.maxTransmitAperture = nTx;
		p.maxReceiveAperture = nRx;
		p.receiveSamplingFrequency = kSamplingFrequency;
		return p;
	}

	inline FrameParameters focusedParameters(double depth, double focalDepth, double steering, int beams, int nTx, int nRx)
	{
		FrameParameters p = commonParameters(EventType::Focused, depth, nTx, nRx);
		// Aggregate order: focal depth, steering, number of beams.
		p.focused = {focalDepth, steering, beams};
		return p;
	}

	inline FrameParameters planeWaveParameters(double depth, double range, int apertures, int events, int nTx, int nRx)
	{
		FrameParameters p = commonParameters(EventType::PlaneWave, depth, nTx, nRx);
		// Aggregate order: angle range, number of apertures, events per aperture.
		p.planeWave = {range, apertures, events};
		return p;
	}

	inline FrameParameters divergingWaveParameters(double depth, double distance, double range, int apertures,
	                                               int events, int nTx, int nRx)
	{
		FrameParameters p = commonParameters(EventType::DivergingWave, depth, nTx, nRx);
		// Aggregate order: virtual source distance, steering range, apertures, events per
		// aperture, matching how waveGroup reads them back.
		p.divergingWave = {distance, range, apertures, events};
		return p;
	}

	/// Checks one computed event against what it must hold (positions within `tolerance` mm).
	inline void expectEvent(const PulseEchoEvent& event, const ExpectedEvent& x, const FrameParameters& p,
	                        double tolerance, const std::string& what)
	{
		SCOPED_TRACE(what);
		const auto& t = event.transmit;
		const auto& r = event.receive;
		EXPECT_EQ(t.eventType, x.type);
		EXPECT_EQ(t.apertureFirst, x.transmit.first);
		EXPECT_EQ(t.apertureLast, x.transmit.last);
		EXPECT_EQ(r.apertureFirst, x.receive.first);
		EXPECT_EQ(r.apertureLast, x.receive.last);
		EXPECT_LT((t.waveStart - x.start).norm(), tolerance);
		EXPECT_LT((t.waveFiducial - x.fiducial).norm(), tolerance);
		EXPECT_LT((t.timeZeroPoint - x.timeZero).norm(), tolerance);
		// Channels are element indices modulo the receive width; for example, receive elements 3
		// .. 7 map to channels 3, 4, 0, 1, 2.
		std::vector<int> mapping;
		for (int i = x.receive.first; i <= x.receive.last; ++i)
			mapping.push_back(i % (x.receive.last - x.receive.first + 1));
		EXPECT_EQ(r.elementToChannelMapping, mapping);
		EXPECT_EQ(t.pulseFrequency, p.pulseFrequency);
		EXPECT_EQ(t.pulseLength, p.pulseLength);
		EXPECT_EQ(t.speedOfSound, p.speedOfSound);
		EXPECT_EQ(r.samplingFrequency, p.receiveSamplingFrequency);
		EXPECT_EQ(r.startTime, 0.0);
	}

	/// Transmit delays (s) over the transmit aperture from the wave's formula; all >= 0 with a zero.
	inline void expectDelays(const PulseEchoEvent& event, const Transducer& transducer, const std::vector<Eigen::Vector3d>& e)
	{
		const auto& t = event.transmit;
		const std::vector<double> delays = t.calculateDelays(transducer);
		// An ASSERT here returns only from this helper, so the caller's later checks still run.
		ASSERT_EQ(int(delays.size()), t.apertureLast - t.apertureFirst + 1);
		double smallest = std::numeric_limits<double>::max();
		for (int i = t.apertureFirst; i <= t.apertureLast; ++i)
		{
			double expected = 0;
			if (t.eventType == EventType::Focused)
				expected = ((t.timeZeroPoint - t.waveFiducial).norm() - (e[i] - t.waveFiducial).norm()) / t.speedOfSound;
			else if (t.eventType == EventType::PlaneWave)
				expected = (e[i] - t.timeZeroPoint).dot(t.waveFiducial) / t.speedOfSound;
			else
				expected = ((t.waveFiducial - e[i]).norm() - (t.waveFiducial - t.timeZeroPoint).norm()) / t.speedOfSound;
			// An absolute tolerance of 1e-15 s, far below a sampling period.
			EXPECT_NEAR(delays[i - t.apertureFirst], expected, 1e-15) << "element " << i;
			EXPECT_GE(delays[i - t.apertureFirst], 0.0) << "element " << i;
			smallest = std::min(smallest, delays[i - t.apertureFirst]);
		}
		// The time-zero element itself must get exactly zero delay.
		EXPECT_EQ(smallest, 0.0);
	}

	/// Whether every number of the acquisition (events, regions, geometry, metadata) is finite.
	inline bool allFinite(const FrameAcquisition& a)
	{
		auto finite = [](const auto& v) { return v.allFinite(); };
		for (const auto& ev : a.events())
			if (!finite(ev.transmit.timeZeroPoint) || !finite(ev.transmit.waveFiducial) || !finite(ev.transmit.waveStart) ||
			    !std::isfinite(ev.receive.endTime))
				return false;
		// Refused acquisitions have no region set, so regions are checked only when present.
		if (a.rois())
			for (int i = 0; i < a.rois()->size(); ++i)
				for (const auto& v : a.rois()->roi(i).points)
					if (!finite(v))
						return false;
		// An acquisition without a frame geometry passes this part.
		if (const FrameGeometry* g = a.frameGeometry().frameGeometry())
		{
			for (double x : g->packedParameters())
				if (!std::isfinite(x))
					return false;
			const FrameGeometry::Bounds b = g->bounds();
			if (!finite(b.min) || !finite(b.max))
				return false;
		}
		const UltrasoundMetadata& m = a.ultrasoundMetadata();
		return std::isfinite(m.depthEnd) && std::isfinite(m.focalDepth) && std::isfinite(m.speedOfSound);
	}
}
