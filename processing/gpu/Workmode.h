#pragma once

#include <cstdint>

namespace Velquari::US::GPU
{
	/// Which event(s) an output pixel of the beamformer is formed from.
	enum class Workmode : std::int32_t
	{
		EventPerColumn = 0,  ///< the event index is the output x index (focused imaging)
		CompoundEvents = 1,  ///< every pixel sums the results of all events (coherent compounding)
		EventPerSlice = 2    ///< the event index is the output z index
	};
}
