#pragma once

#include <cstdint>

namespace Velquari::US
{
	/// The kind of transmitted wave; decides the meaning of a transmit's `waveFiducial`.
	enum class EventType : std::int32_t
	{
		Focused = 0,       ///< fiducial: the focal point (mm)
		PlaneWave = 1,     ///< fiducial: the unit propagation direction (sin a, cos a, 0)
		DivergingWave = 2  ///< fiducial: the virtual source behind the array (mm)
	};

	/// Whether `value` names one of the event types.
	constexpr bool isKnownEventType(std::int32_t value) { return value >= 0 && value <= 2; }
}
