/*
 * Computes a frame's shape, its pulse length and the start samples of transmit and echo pulses on
 * every channel and event. Both location builders fill a flat list laid out by entryIndex and
 * preset to kNoPulse. They skip unmapped or out-of-range channels and elements, and clip times
 * through startSample. The transmit list uses one pulse per trace. The echo list uses one pulse
 * per scatterer and transmitter, and moves scatterers by each event's displacement.
 */
#include "simulation/PulseLocations.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Velquari::US::Simulation
{
	namespace
	{
		int apertureSize(std::int32_t first, std::int32_t last)
		{
			// The sum is taken in 64 bits so that extreme bounds cannot overflow. Bounds 3 and 10
			// give 8, and last below first gives 0.
			return last >= first ? int(std::int64_t(last) - first + 1) : 0;
		}

		/// Channels of the receiving elements of `event` (element index -> channel), limited to the
		/// elements the mapping names.
		int receivingCount(const PulseEchoEvent& event)
		{
			// Receiving element j is apertureFirst + j, and its channel is mapping entry j. Only
			// entries that both the aperture and the mapping cover are walked.
			return std::min(apertureSize(event.receive.apertureFirst, event.receive.apertureLast),
			                int(event.receive.elementToChannelMapping.size()));
		}

		std::int64_t entryIndex(const FrameShape& shape, int pulses, int channel, int event, int pulse)
		{
			// With R = 4 and P = 2, channel 1, event 2, pulse 1 gives (1 + 8) x 2 + 1 = 19.
			return (std::int64_t(channel) + std::int64_t(event) * shape.channels) * pulses + pulse;
		}

		const Eigen::Vector3d* elementAt(const std::vector<Eigen::Vector3d>& positions, std::int64_t element)
		{
			// A null result marks an element index outside the transducer's positions.
			return element >= 0 && element < std::int64_t(positions.size()) ? &positions[std::size_t(element)] : nullptr;
		}
	}

	std::optional<FrameShape> frameShape(const FrameAcquisition& acquisition)
	{
		const auto& events = acquisition.events();
		if (events.empty())
			return std::nullopt;
		const PulseEchoEvent& first = events.front();
		const double samples = first.receive.samplingFrequency * first.receive.endTime;
		// The negated comparison also refuses NaN. For example, 40 MHz x 50 us gives 2000 samples.
		if (!(samples >= 1.0) || samples >= double(std::numeric_limits<int>::max()))
			return std::nullopt;
		FrameShape shape;
		shape.channels = apertureSize(first.receive.apertureFirst, first.receive.apertureLast);
		shape.samples = int(samples);
		shape.events = int(events.size());
		// sampleCount multiplies in 64 bits, so a shape that would overflow int is still caught
		// here.
		if (shape.channels < 1 || shape.sampleCount() > kMaximumFrameSamples)
			return std::nullopt;
		return shape;
	}

	bool hasValidFrequencies(const PulseEchoEvent& first)
	{
		return first.receive.samplingFrequency >= DBL_EPSILON && first.transmit.pulseFrequency >= DBL_EPSILON;
	}

	int pulseSampleCount(const PulseEchoEvent& first)
	{
		// For example, 40 MHz / 5 MHz x 2 cycles gives 16 samples.
		const double length =
		    std::round(first.receive.samplingFrequency / first.transmit.pulseFrequency * first.transmit.pulseLength);
		if (!(length >= 1.0) || length > double(std::numeric_limits<int>::max()))
			return 0;
		return int(length);
	}

	std::int32_t startSample(double time, double fs, int pulseLength, int frameSamples)
	{
		const double start = std::trunc(time * fs);
		// A start at or before -pulseLength ends before sample 0. With start -16 and length 16,
		// the pulse covers samples -16 to -1.
		if (!std::isfinite(start) || start >= double(frameSamples) || start <= -double(pulseLength))
			return kNoPulse;
		return std::int32_t(start);
	}

	std::int64_t echoPulsesPerTrace(const FrameAcquisition& acquisition, std::size_t scatterers)
	{
		std::int64_t widest = 0;
		for (const PulseEchoEvent& event : acquisition.events())
			widest = std::max<std::int64_t>(widest, apertureSize(event.transmit.apertureFirst, event.transmit.apertureLast));
		return widest * std::int64_t(scatterers);
	}

	PulseLocations transmitPulseLocations(const FrameAcquisition& acquisition, const FrameShape& shape,
	                                      int pulseLength)
	{
		PulseLocations result;
		result.pulsesPerTrace = 1;
		// Every entry starts as kNoPulse. Only receiving elements with a transmit delay overwrite
		// their own entry.
		result.starts.assign(std::size_t(locationCount(shape, 1)), kNoPulse);
		const auto& events = acquisition.events();
		for (int e = 0; e < shape.events && e < int(events.size()); ++e)
		{
			const PulseEchoEvent& event = events[std::size_t(e)];
			const std::vector<double> delays = event.transmit.calculateDelays(acquisition.transducer());
			for (int j = 0; j < receivingCount(event); ++j)
			{
				const int channel = event.receive.elementToChannelMapping[std::size_t(j)];
				const std::int64_t element = std::int64_t(event.receive.apertureFirst) + j;
				// Delays are indexed from the transmit aperture's first element, so a receiver
				// outside that aperture has no delay.
				const std::int64_t k = element - event.transmit.apertureFirst;
				if (channel < 0 || channel >= shape.channels || k < 0 || k >= std::int64_t(delays.size()))
					continue;
				result.starts[std::size_t(entryIndex(shape, 1, channel, e, 0))] =
				    startSample(delays[std::size_t(k)], event.receive.samplingFrequency, pulseLength, shape.samples);
			}
		}
		return result;
	}

	PulseLocations echoPulseLocations(const FrameAcquisition& acquisition, const FrameShape& shape, int pulseLength,
	                                  const std::vector<Eigen::Vector3d>& scatterers,
	                                  const std::vector<Eigen::Vector3d>& displacements)
	{
		PulseLocations result;
		const std::int64_t pulses = echoPulsesPerTrace(acquisition, scatterers.size());
		if (pulses == 0)
			return result;
		// This is the widest transmit aperture. It fixes the stride of the scatterer blocks for
		// every event, even events with narrower apertures.
		const int transmitters = int(pulses / std::int64_t(scatterers.size()));
		result.pulsesPerTrace = int(pulses);
		result.starts.assign(std::size_t(locationCount(shape, pulses)), kNoPulse);
		const std::vector<Eigen::Vector3d> positions = acquisition.transducer().elementPositions();
		const auto& events = acquisition.events();
		for (int e = 0; e < shape.events && e < int(events.size()); ++e)
		{
			const PulseEchoEvent& event = events[std::size_t(e)];
			const double c = event.transmit.speedOfSound;
			const double fs = event.receive.samplingFrequency;
			const std::vector<double> delays = event.transmit.calculateDelays(acquisition.transducer());
			const Eigen::Vector3d displacement =
			    e < int(displacements.size()) ? displacements[std::size_t(e)] : Eigen::Vector3d::Zero();
			// An event narrower than the widest aperture leaves its higher pulse slots at
			// kNoPulse.
			const int sending = std::min<int>(transmitters, int(delays.size()));
			for (int j = 0; j < receivingCount(event); ++j)
			{
				const int channel = event.receive.elementToChannelMapping[std::size_t(j)];
				const Eigen::Vector3d* rx = elementAt(positions, std::int64_t(event.receive.apertureFirst) + j);
				if (channel < 0 || channel >= shape.channels || !rx)
					continue;
				for (std::size_t s = 0; s < scatterers.size(); ++s)
				{
					const Eigen::Vector3d scatterer = scatterers[s] + displacement;
					const double back = (*rx - scatterer).norm() / c;
					for (int k = 0; k < sending; ++k)
					{
						const Eigen::Vector3d* tx = elementAt(positions, std::int64_t(event.transmit.apertureFirst) + k);
						if (!tx)
							continue;
						// Transmit path time plus the element's delay plus the return path time.
						// Positions are in mm, so c is taken in mm/s.
						const double time = (*tx - scatterer).norm() / c + delays[std::size_t(k)] + back;
						// Pulse slots are grouped by scatterer. With D = 3, scatterer 2 and
						// transmitter 1 give slot 7.
						const int p = int(s) * transmitters + k;
						result.starts[std::size_t(entryIndex(shape, result.pulsesPerTrace, channel, e, p))] =
						    startSample(time, fs, pulseLength, shape.samples);
					}
				}
			}
		}
		return result;
	}
}
