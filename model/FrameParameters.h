#pragma once

#include "model/EventType.h"

#include <cstdint>

namespace Velquari::US
{
	/// High-level description of one frame, from which a `FrameAcquisition` computes its events.
	struct FrameParameters
	{
		struct FocusedParameters
		{
			double focalDepth = 0;     ///< mm
			double steeringAngle = 0;  ///< rad
			std::int32_t numberFocusedBeamsTotal = 0;
		};
		struct PlaneWaveParameters
		{
			double planeAngleRange = 0;  ///< rad
			std::int32_t numberApertures = 0;
			std::int32_t numberEventsPerAperture = 0;
		};
		struct DivergingWaveParameters
		{
			double virtualSourceDistance = 0;  ///< mm
			double steeringAngleRange = 0;     ///< rad
			std::int32_t numberApertures = 0;
			std::int32_t numberEventsPerAperture = 0;
		};

		EventType eventType = EventType::Focused;
		double endDepth = 0;                  ///< mm
		double pulseFrequency = 0;            ///< Hz
		double pulseLength = 0;               ///< cycles
		double speedOfSound = 0;              ///< mm/s
		std::int32_t maxTransmitAperture = 0;  ///< elements
		std::int32_t maxReceiveAperture = 0;   ///< elements
		double receiveSamplingFrequency = 0;  ///< Hz
		FocusedParameters focused;
		PlaneWaveParameters planeWave;
		DivergingWaveParameters divergingWave;
	};
}
