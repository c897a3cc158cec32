/*
 * Tests the simulated phantom's scatterer layouts, the start times of events in an acquisition
 * sequence, the displacement of the scatterers between events, and the frame-pacing helpers that
 * turn a frame rate into ticks and milliseconds.
 */
#include "simulation/FramePacing.h"
#include "simulation/Phantom.h"

#include "SimulationTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Velquari::US
{
	using namespace Simulation;

	TEST(SimulatedPhantom, PointGridAndNone)
	{
		const Eigen::Vector3d origin(1.0, 10.0, 2.0);
		// Kind 0 is a single scatterer at the origin.
		EXPECT_EQ(phantomScatterers(0, origin), std::vector<Eigen::Vector3d>{origin});
		const auto grid = phantomScatterers(1, origin);
		// Kind 1 is a grid of 11 × 6 = 66 points, with x offsets 5i for i from -5 to 5 and y
		// offsets 5j for j from 0 to 5, in i-major order.
		ASSERT_EQ(grid.size(), 66u);
		std::size_t n = 0;
		for (int i = -5; i <= 5; ++i)
			for (int j = 0; j <= 5; ++j)
				EXPECT_EQ(grid[n++], origin + Eigen::Vector3d(5.0 * i, 5.0 * j, 0.0)) << i << ", " << j;
		// Any other kind, including negative ones, gives no scatterers.
		EXPECT_TRUE(phantomScatterers(2, origin).empty());
		EXPECT_TRUE(phantomScatterers(-1, origin).empty());
	}

	TEST(SimulatedPhantom, EventStartTimesFollowTheEventOrder)
	{
		const FrameAcquisition a = Testing::smallAcquisition(EventType::PlaneWave, false);
		FrameAcquisition twoEvents(a.transducer(), {a.events()[0], a.events()[1]});
		const double d0 = 1e-4, d1 = 2e-4, d2 = 4e-4;
		// Events of both frames alternate in the order list. The delay at each position is the gap
		// after that event, so frame 0's second event, at position 2, starts at d0 + d1, and frame
		// 1's second event, at position 3, starts at d0 + d1 + d2.
		const AcquisitionSequence sequence({twoEvents, twoEvents}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
		                                   {d0, d1, d2, 8e-4});
		EXPECT_EQ(eventStartTimes(sequence, 0), (std::vector<double>{0.0, d0 + d1}));
		EXPECT_EQ(eventStartTimes(sequence, 1), (std::vector<double>{d0, d0 + d1 + d2}));

		// A missing delay counts as zero, so frame 0's second event starts at d0 + 0.
		const AcquisitionSequence missing({twoEvents, twoEvents}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
		                                  {d0, std::nullopt, d2, std::nullopt});
		EXPECT_EQ(eventStartTimes(missing, 0), (std::vector<double>{0.0, d0}));
		EXPECT_EQ(eventStartTimes(missing, 1), (std::vector<double>{d0, d0 + d2}));

		const auto displacements = eventDisplacements({0.0, 0.5}, Eigen::Vector3d(2.0, 0.0, -4.0));
		// The displacement is the start time times the velocity: 0.5 × (2, 0, -4) = (1, 0, -2).
		EXPECT_EQ(displacements[1], Eigen::Vector3d(1.0, 0.0, -2.0));
	}

	TEST(SimulatedFramePacing, PeriodAndDeviceStep)
	{
		const struct
		{
			double rate;
			std::int64_t ticks;
			int ms;
		} cases[] = {{30.0, 333333, 33}, {1.0, 10000000, 1000}, {50.0, 200000, 20}, {7.0, 1428571, 142},
		             {0.01, 1000000000, 100000}, {1000.0, 10000, 1}, {3000.0, 3333, 0}};
		for (const auto& c : cases)
		{
			EXPECT_EQ(framePeriodTicks(c.rate), c.ticks) << c.rate << " Hz";
			EXPECT_EQ(deviceTimeStepMs(c.rate), c.ms) << c.rate << " Hz";
		}
		// 1e-300 Hz would give about 1e303 ms, so the result is clamped to the largest int.
		EXPECT_EQ(deviceTimeStepMs(1e-300), std::numeric_limits<int>::max()) << "no overflow for tiny rates";
		// Zero, negative, NaN and infinite rates are rejected. A small positive rate of 0.01 Hz is
		// accepted.
		for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
			EXPECT_FALSE(isValidFrameRate(bad)) << bad;
		EXPECT_TRUE(isValidFrameRate(0.01));
	}
}
