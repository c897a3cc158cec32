// Parameters a frame acquisition refuses to compute from: values that describe no acquisition and
// would only fault or give NaN everywhere, and counts no probe or sequence has, which would let a
// few bytes of configuration ask for unbounded work. Each refusal is logged before anything is
// computed.
#include "model/FrameAcquisition.h"

#include <velquari/Core/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "FrameAcquisition";
		constexpr const char* kUnknownEventType = "Unknown eventType value {} during configure";
		constexpr const char* kTooManyElements =
		    "The transducer has {} elements, more than the {} supported; no events computed";
		constexpr const char* kTooManyApertures = "numberApertures {} is more than the {} supported; no events computed";
		constexpr const char* kTooManyEvents = "{} events per frame are more than the {} supported; no events computed";
		constexpr const char* kNotPositive = "{} {} is not a finite value above 0; no events computed";
		constexpr const char* kInvalidSamplingFrequency =
		    "receiveSamplingFrequency {} is neither 0 nor a finite value above 0; no events computed";
		constexpr const char* kTooManySamples =
		    "{} samples per line (endDepth {} mm, speedOfSound {} mm/s, pulseFrequency {} Hz) are more than the {} "
		    "supported; no events computed";
		constexpr const char* kElementsNotFinite = "The transducer's element positions are not finite; no events computed";
		constexpr const char* kFullCircle = "The transducer's arc of {} rad is a full circle or more; no events computed";
		constexpr const char* kNoElements = "The transducer has no elements; no events computed";
		constexpr const char* kApertureTooLarge =
		    "Aperture of {} elements is larger than the transducer's {} elements; no events computed";
		constexpr const char* kEmptyAperture = "{} {} is below 1 element; no events computed";

		constexpr double kPi = 3.14159265358979323846;

		// The limits by value: binding the class constants to references would emit them as
		// process-unique symbols, which keep the plug-in library loaded for good.
		constexpr int kMaximumElements = Transducer::kMaximumElements;
		constexpr int kMaximumApertures = FrameAcquisition::kMaximumApertures;
		constexpr int kMaximumEventsPerFrame = FrameAcquisition::kMaximumEventsPerFrame;
		constexpr int kMaximumSamplesPerLine = FrameAcquisition::kMaximumSamplesPerLine;

		/// Logs why the parameters are refused; false.
		template <class... Args>
		bool refuse(fmt::format_string<Args...> format, Args&&... args)
		{
			Log::write(Log::Error, kLogCategory, format, std::forward<Args>(args)...);
			return false;
		}

		/// Apertures of plane or diverging waves; 1 for focused beams.
		std::int64_t apertures(const FrameParameters& p)
		{
			switch (p.eventType)
			{
				case EventType::PlaneWave:
					return p.planeWave.numberApertures;
				case EventType::DivergingWave:
					return p.divergingWave.numberApertures;
				default:
					return 1;
			}
		}

		/// Events the parameters ask for (none for counts below 1), without overflow.
		std::int64_t eventsPerFrame(const FrameParameters& p)
		{
			const auto atLeastZero = [](std::int64_t n) { return std::max<std::int64_t>(n, 0); };
			switch (p.eventType)
			{
				case EventType::PlaneWave:
					return atLeastZero(p.planeWave.numberApertures) * atLeastZero(p.planeWave.numberEventsPerAperture);
				case EventType::DivergingWave:
					return atLeastZero(p.divergingWave.numberApertures) *
					       atLeastZero(p.divergingWave.numberEventsPerAperture);
				default:
					return atLeastZero(p.focused.numberFocusedBeamsTotal);
			}
		}

		bool countsSupported(const Transducer& transducer, const FrameParameters& p)
		{
			if (transducer.numElements() > kMaximumElements)
				return refuse(kTooManyElements, transducer.numElements(), kMaximumElements);
			if (apertures(p) > kMaximumApertures)
				return refuse(kTooManyApertures, apertures(p), kMaximumApertures);
			if (eventsPerFrame(p) > kMaximumEventsPerFrame)
				return refuse(kTooManyEvents, eventsPerFrame(p), kMaximumEventsPerFrame);
			return true;
		}

		/// Depth and speed of sound above 0; a sampling frequency of 0 stands for one not chosen yet
		/// (an editor without that field sets it), every other value must be above 0 too.
		bool valuesPhysical(const FrameParameters& p)
		{
			const auto positive = [](double value) { return std::isfinite(value) && value > 0; };
			if (!positive(p.endDepth))
				return refuse(kNotPositive, "endDepth", p.endDepth);
			if (!positive(p.speedOfSound))
				return refuse(kNotPositive, "speedOfSound", p.speedOfSound);
			if (p.receiveSamplingFrequency != 0 && !positive(p.receiveSamplingFrequency))
				return refuse(kInvalidSamplingFrequency, p.receiveSamplingFrequency);
			return true;
		}

		/// The samples per line of the metadata (three per wavelength over the depth).
		bool samplesSupported(const FrameParameters& p)
		{
			const double samples = std::ceil(p.endDepth / (p.speedOfSound / p.pulseFrequency) * 3);
			if (samples > kMaximumSamplesPerLine)
				return refuse(kTooManySamples, samples, p.endDepth, p.speedOfSound, p.pulseFrequency, kMaximumSamplesPerLine);
			return true;
		}

		/// Finite element positions, on an arc shorter than a full circle (where the farthest element
		/// from a point is found without trying them all).
		bool geometryUsable(const Transducer& transducer)
		{
			for (const Eigen::Vector3d& position : transducer.elementPositions())
				if (!position.allFinite())
					return refuse(kElementsNotFinite);
			if (transducer.isConvex() && transducer.numElements() > 1)
			{
				const double arc = std::abs(transducer.pitch() / *transducer.radiusCurvature()) * (transducer.numElements() - 1);
				if (arc >= 2 * kPi)
					return refuse(kFullCircle, arc);
			}
			return true;
		}

		/// Plane and diverging waves place whole sub-apertures of the larger aperture on the array;
		/// every event needs at least one transmitting and one receiving element.
		bool aperturesFit(const Transducer& transducer, const FrameParameters& p)
		{
			const int elements = transducer.numElements();
			if (p.eventType != EventType::Focused)
			{
				if (elements < 1)
					return refuse(kNoElements);
				const int aperture = std::max(p.maxTransmitAperture, p.maxReceiveAperture);
				if (aperture > elements)
					return refuse(kApertureTooLarge, aperture, elements);
			}
			// Without elements no focused beam has an origin: nothing is computed that needs an aperture.
			if (elements < 1 || eventsPerFrame(p) < 1)
				return true;
			if (p.maxTransmitAperture < 1)
				return refuse(kEmptyAperture, "maxTransmitAperture", p.maxTransmitAperture);
			if (p.maxReceiveAperture < 1)
				return refuse(kEmptyAperture, "maxReceiveAperture", p.maxReceiveAperture);
			return true;
		}
	}

	bool FrameAcquisition::isComputable(const Transducer& transducer, const FrameParameters& parameters)
	{
		const auto eventType = static_cast<std::int32_t>(parameters.eventType);
		if (!isKnownEventType(eventType))
			return refuse(kUnknownEventType, eventType);
		return countsSupported(transducer, parameters) && valuesPhysical(parameters) && samplesSupported(parameters) &&
		       geometryUsable(transducer) && aperturesFit(transducer, parameters);
	}
}
