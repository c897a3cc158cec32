/*
 * Converts a frame rate into a frame period in 100 ns ticks and into a device time step in whole
 * milliseconds, and checks that a rate is positive and finite.
 */
#include "simulation/FramePacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velquari::US::Simulation
{
	namespace
	{
		constexpr double kTicksPerSecond = 1e7;
		constexpr double kLongestPeriodTicks = 1e16;
	}

	bool isValidFrameRate(double framesPerSecond) { return std::isfinite(framesPerSecond) && framesPerSecond > 0.0; }

	std::int64_t framePeriodTicks(double framesPerSecond)
	{
		// Ticks of 100 ns: 30 fps gives 333333.3, truncated to 333333; the cap at 1e16 ticks keeps
		// tiny rates within int64.
		return std::int64_t(std::min(1.0 / framesPerSecond * kTicksPerSecond, kLongestPeriodTicks));
	}

	int deviceTimeStepMs(double framesPerSecond)
	{
		// 30 fps gives 33.3 ms, truncated to 33; the cap keeps very low rates within the int
		// range.
		return int(std::min(1000.0 / framesPerSecond, double(std::numeric_limits<int>::max())));
	}
}
