#pragma once

#include <velquari/CUDA/Runtime.h>

#include <cstddef>
#include <cstdint>

namespace Velquari::US::GPU
{
	/// What the beamforming kernel reads of one pulse-echo event, in device memory (64 bytes,
	/// every field 4 bytes wide, nothing between them). Positions in mm.
	struct EventInfo
	{
		float speedOfSound;    ///< mm/s
		float pulseFrequency;  ///< Hz; the carrier of IQ data
		std::int32_t eventType;  ///< 0 focused, 1 plane wave, 2 diverging wave
		float3 timeZeroPoint;    ///< mm
		float3 waveFiducial;     ///< focal point (mm), unit direction, or virtual source (mm)
		float3 waveStart;        ///< mm
		std::int32_t receiveApertureFirst;
		std::int32_t receiveApertureLast;  ///< inclusive
		float samplingFrequency;           ///< Hz
		float startTime;                   ///< s: the time of sample 0
	};

	static_assert(sizeof(EventInfo) == 64 && offsetof(EventInfo, timeZeroPoint) == 12 &&
	                  offsetof(EventInfo, receiveApertureFirst) == 48 && offsetof(EventInfo, startTime) == 60,
	              "EventInfo is a packed record of 4-byte fields shared with device code");
}
