// Parameters a frame acquisition refuses to compute from: values that describe no acquisition and
// would only fault or give NaN everywhere, and counts no probe or sequence has, which would let a
// few bytes of configuration ask for unbounded work. Each refusal is logged before anything is
// computed.
#include "model/FrameAcquisition.h"

#include <velquari/Core/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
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
		constexpr const char* kNotFinite = "{} {} is not a finite value; no events computed";
		constexpr const char* kInvalidPlaneAngleRange =
		    "planeAngleRange {} rad is not a finite angle from 0 to 2 pi; no events computed";
		constexpr const char* kInvalidSteeringAngleRange =
		    "steeringAngleRange {} rad is not a finite angle from -2 pi to 2 pi; no events computed";
		constexpr const char* kSteeredOutOfMedium =
		    "steeringAngle {} rad steers the beams along the array or behind it (it must lie between -pi/2 and "
		    "pi/2): the frame has no depth; no events computed";
		constexpr const char* kPulseTooLong =
		    "A pulse of {} cycles at {} Hz lasts {} s, longer than the {} s an echo takes from endDepth {} mm; no "
		    "events computed";
		constexpr const char* kElementsNotFinite = "The transducer's element positions are not finite; no events computed";
		constexpr const char* kFullCircle = "The transducer's arc of {} rad is a full circle or more; no events computed";
		constexpr const char* kRadiusBesideDepth =
		    "The transducer's radius of curvature {} mm is too large beside endDepth {} mm: the frame's depth is "
		    "lost in rounding; no events computed";
		constexpr const char* kNoElements = "The transducer has no elements; no events computed";
		constexpr const char* kApertureTooLarge =
		    "{} {} exceeds the transducer's {} elements; no events computed";
		constexpr const char* kEmptyAperture = "{} {} is below 1 element; no events computed";

		constexpr double kPi = 3.14159265358979323846;
		/// The part of the end depth a convex frame may lose to rounding beside the arc's radius.
		constexpr double kDepthRoundingTolerance = 1e-6;

		// The limits by value: binding the class constants to references would emit them as
		// process-unique symbols, which keep the plug-in library loaded for good.
		constexpr int kMaximumElements = Transducer::kMaximumElements;
		constexpr int kMaximumApertures = FrameAcquisition::kMaximumApertures;
		constexpr int kMaximumEventsPerFrame = FrameAcquisition::kMaximumEventsPerFrame;
		constexpr int kMaximumSamplesPerLine = FrameAcquisition::kMaximumSamplesPerLine;

		using Refusal = std::optional<std::string>;

		/// Why the parameters are refused.
		template <class... Args>
		Refusal refuse(fmt::format_string<Args...> format, Args&&... args)
		{
			return fmt::format(format, std::forward<Args>(args)...);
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

		Refusal countsSupported(const Transducer& transducer, const FrameParameters& p)
		{
			if (transducer.numElements() > kMaximumElements)
				return refuse(kTooManyElements, transducer.numElements(), kMaximumElements);
			if (apertures(p) > kMaximumApertures)
				return refuse(kTooManyApertures, apertures(p), kMaximumApertures);
			if (eventsPerFrame(p) > kMaximumEventsPerFrame)
				return refuse(kTooManyEvents, eventsPerFrame(p), kMaximumEventsPerFrame);
			return std::nullopt;
		}

		bool positive(double value) { return std::isfinite(value) && value > 0; }

		/// Depth and speed of sound above 0; a sampling frequency of 0 stands for one not chosen yet
		/// (an editor without that field sets it), every other value must be above 0 too.
		Refusal valuesPhysical(const FrameParameters& p)
		{
			if (!positive(p.endDepth))
				return refuse(kNotPositive, "endDepth", p.endDepth);
			if (!positive(p.speedOfSound))
				return refuse(kNotPositive, "speedOfSound", p.speedOfSound);
			if (p.receiveSamplingFrequency != 0 && !positive(p.receiveSamplingFrequency))
				return refuse(kInvalidSamplingFrequency, p.receiveSamplingFrequency);
			return std::nullopt;
		}

		/// A pulse of some cycles above 0 Hz, over before the echo of the end depth returns: a pulse
		/// still being sent then overlaps every echo of the frame, and no pulse-echo image can be
		/// made of it.
		Refusal pulseUsable(const FrameParameters& p)
		{
			if (!positive(p.pulseFrequency))
				return refuse(kNotPositive, "pulseFrequency", p.pulseFrequency);
			if (!positive(p.pulseLength))
				return refuse(kNotPositive, "pulseLength", p.pulseLength);
			const double pulseDuration = p.pulseLength / p.pulseFrequency;
			const double roundTrip = 2 * p.endDepth / p.speedOfSound;
			if (!(pulseDuration <= roundTrip))
				return refuse(kPulseTooLong, p.pulseLength, p.pulseFrequency, pulseDuration, roundTrip, p.endDepth);
			return std::nullopt;
		}

		/// The angles and distances of the mode: finite, angle ranges within a full turn, and the focal
		/// depth and virtual source distance above 0. Plane waves span their range from -range / 2
		/// up, and their frame opens by it, so it is not negative; diverging waves may sweep either
		/// way.
		Refusal anglesUsable(const FrameParameters& p)
		{
			const auto finite = [](const char* name, double value) -> Refusal {
				if (std::isfinite(value))
					return std::nullopt;
				return refuse(kNotFinite, name, value);
			};
			switch (p.eventType)
			{
				case EventType::PlaneWave:
				{
					const double range = p.planeWave.planeAngleRange;
					if (std::isfinite(range) && range >= 0 && range <= 2 * kPi)
						return std::nullopt;
					return refuse(kInvalidPlaneAngleRange, range);
				}
				case EventType::DivergingWave:
				{
					// At 0 the source sits on the array and nothing diverges from behind it; below, it
					// sits in the medium, where the wave converges.
					if (!positive(p.divergingWave.virtualSourceDistance))
						return refuse(kNotPositive, "virtualSourceDistance", p.divergingWave.virtualSourceDistance);
					const double range = p.divergingWave.steeringAngleRange;
					if (std::isfinite(range) && std::abs(range) <= 2 * kPi)
						return std::nullopt;
					return refuse(kInvalidSteeringAngleRange, range);
				}
				default:
					// A focus on the array (or behind it) gives each beam no direction into the medium.
					if (!positive(p.focused.focalDepth))
						return refuse(kNotPositive, "focalDepth", p.focused.focalDepth);
					if (const Refusal refusal = finite("steeringAngle", p.focused.steeringAngle))
						return refusal;
					// The frame's depth is the end depth times the cosine of the steering.
					if (!(std::abs(p.focused.steeringAngle) < kPi / 2))
						return refuse(kSteeredOutOfMedium, p.focused.steeringAngle);
					return std::nullopt;
			}
		}

		/// The samples per line of the metadata (three per wavelength over the depth).
		Refusal samplesSupported(const FrameParameters& p)
		{
			const double samples = std::ceil(p.endDepth / (p.speedOfSound / p.pulseFrequency) * 3);
			if (samples > kMaximumSamplesPerLine)
				return refuse(kTooManySamples, samples, p.endDepth, p.speedOfSound, p.pulseFrequency, kMaximumSamplesPerLine);
			return std::nullopt;
		}

		/// Finite element positions, on an arc shorter than a full circle (where the farthest element
		/// from a point is found without trying them all).
		Refusal geometryUsable(const Transducer& transducer)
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
			return std::nullopt;
		}

		/// Plane and diverging waves on a convex array image the ring between the arc's radius and that
		/// radius plus the end depth: a radius so large that adding the depth to it loses the depth to
		/// rounding leaves a frame without depth, and no frame point in any event's region.
		Refusal depthBesideRadius(const Transducer& transducer, const FrameParameters& p)
		{
			if (p.eventType == EventType::Focused || !transducer.isConvex())
				return std::nullopt;
			const double radius = *transducer.radiusCurvature();
			const double depth = (radius + p.endDepth) - radius;
			if (std::abs(depth - p.endDepth) <= kDepthRoundingTolerance * p.endDepth)
				return std::nullopt;
			return refuse(kRadiusBesideDepth, radius, p.endDepth);
		}

		/// Plane and diverging waves place whole sub-apertures of the larger aperture on the array;
		/// every event needs at least one transmitting and one receiving element.
		Refusal aperturesFit(const Transducer& transducer, const FrameParameters& p)
		{
			const int elements = transducer.numElements();
			if (p.eventType != EventType::Focused)
			{
				if (elements < 1)
					return refuse(kNoElements);
				if (p.maxTransmitAperture > elements)
					return refuse(kApertureTooLarge, "maxTransmitAperture", p.maxTransmitAperture, elements);
				if (p.maxReceiveAperture > elements)
					return refuse(kApertureTooLarge, "maxReceiveAperture", p.maxReceiveAperture, elements);
			}
			// Without elements no focused beam has an origin: nothing is computed that needs an aperture.
			if (elements < 1 || eventsPerFrame(p) < 1)
				return std::nullopt;
			if (p.maxTransmitAperture < 1)
				return refuse(kEmptyAperture, "maxTransmitAperture", p.maxTransmitAperture);
			if (p.maxReceiveAperture < 1)
				return refuse(kEmptyAperture, "maxReceiveAperture", p.maxReceiveAperture);
			return std::nullopt;
		}
	}

	namespace
	{
		/// What the computation itself cannot work with.
		Refusal computabilityRefusal(const Transducer& transducer, const FrameParameters& parameters)
		{
			const auto eventType = static_cast<std::int32_t>(parameters.eventType);
			if (!isKnownEventType(eventType))
				return refuse(kUnknownEventType, eventType);
			Refusal refusal = countsSupported(transducer, parameters);
			if (!refusal)
				refusal = valuesPhysical(parameters);
			if (!refusal)
				refusal = samplesSupported(parameters);
			if (!refusal)
				refusal = geometryUsable(transducer);
			if (!refusal)
				refusal = depthBesideRadius(transducer, parameters);
			if (!refusal)
				refusal = aperturesFit(transducer, parameters);
			return refusal;
		}
	}

	std::optional<std::string> FrameAcquisition::refusalOf(const Transducer& transducer, const FrameParameters& parameters)
	{
		Refusal refusal = computabilityRefusal(transducer, parameters);
		if (!refusal)
			refusal = pulseUsable(parameters);
		if (!refusal)
			refusal = anglesUsable(parameters);
		return refusal;
	}

	bool FrameAcquisition::isComputable(const Transducer& transducer, const FrameParameters& parameters)
	{
		const Refusal refusal = computabilityRefusal(transducer, parameters);
		if (refusal)
			Log::write(Log::Error, kLogCategory, "{}", *refusal);
		return !refusal;
	}
}
