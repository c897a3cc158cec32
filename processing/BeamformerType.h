#pragma once

#include <cstdint>

namespace Velquari::US
{
	/// How the beamformer weights the elements of its receive aperture, or which aperture value
	/// it writes instead of beamformed samples (the debug types).
	enum class BeamformerType : std::int32_t
	{
		UnweightedDas = 0,       ///< delay-and-sum, every element weighted 1
		HammingDas = 1,          ///< Hamming window over the aperture
		TukeyDas = 2,            ///< Tukey window with a taper of a quarter of the aperture on each side
		DebugApertureSize = 3,   ///< the number of elements of the aperture
		DebugApertureStart = 4,  ///< the aperture's first element
		DebugApertureEnd = 5     ///< the aperture's last element
	};
}
