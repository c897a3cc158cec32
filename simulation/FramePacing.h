#pragma once

// The simulated stream's pacing: when the next frame is due and how far its device clock advances.
#include <cstdint>

namespace Velquari::US::Simulation
{
	/// Whether frames can be paced at `framesPerSecond`: a finite value above 0.
	bool isValidFrameRate(double framesPerSecond);

	/// 1 / framesPerSecond seconds in whole 100 ns ticks, truncated toward zero (333333 at 30 Hz);
	/// at most about 31 years for tiny rates.
	std::int64_t framePeriodTicks(double framesPerSecond);

	/// The device clock's step per frame: (int)(1000 / framesPerSecond) ms, truncated toward zero
	/// (33 at 30 Hz); at most INT32_MAX.
	int deviceTimeStepMs(double framesPerSecond);
}
