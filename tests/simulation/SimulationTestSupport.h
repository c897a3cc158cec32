#pragma once

// What the simulated stream's tests share: small acquisitions of every event type on linear and
// convex arrays, and an independent computation of where the stream's pulses must start, from the
// transducer's geometry written out here (not the model's element positions or delays).
#include "model/AcquisitionSequence.h"
#include "model/FrameAcquisition.h"
#include "model/FrameParameters.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	inline constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min();

	/// Element centres (mm): a linear array centred on the origin along x; a convex array on an arc
	/// of the given radius with its apex at the origin and its centre at (0, -radius, 0), element i
	/// at the arc angle (i - (n - 1) / 2) x pitch / radius.
	inline std::vector<Eigen::Vector3d> elementCentres(const Transducer& t)
	{
		std::vector<Eigen::Vector3d> centres;
		const int n = t.numElements();
		for (int i = 0; i < n; ++i)
		{
			const double offset = (i - (n - 1) / 2.0) * t.pitch();
			if (t.isLinear())
				centres.emplace_back(offset, 0.0, 0.0);
			else
			{
				const double r = *t.radiusCurvature();
				const double angle = offset / r;
				centres.emplace_back(r * std::sin(angle), r * std::cos(angle) - r, 0.0);
			}
		}
		return centres;
	}

	/// Transmit delay (s) of element `position` in `event`: focused waves reach the focus together
	/// (the element farthest from it fires at 0), plane waves leave along their direction from the
	/// time-zero element, diverging waves seem to come from their virtual source.
	inline double transmitDelay(const PulseEchoEvent& event, const Eigen::Vector3d& position)
	{
		const auto& tx = event.transmit;
		const double c = tx.speedOfSound;
		switch (tx.eventType)
		{
			case EventType::Focused:
				return ((tx.timeZeroPoint - tx.waveFiducial).norm() - (position - tx.waveFiducial).norm()) / c;
			case EventType::PlaneWave: return (position - tx.timeZeroPoint).dot(tx.waveFiducial) / c;
			case EventType::DivergingWave:
				return ((tx.waveFiducial - position).norm() - (tx.waveFiducial - tx.timeZeroPoint).norm()) / c;
		}
		return 0.0;
	}

	/// The start sample of a pulse at `time` s, or kNone when it lies wholly outside the frame.
	inline std::int32_t referenceStart(double time, double fs, int pulseLength, int samples)
	{
		const double start = std::trunc(time * fs);
		if (start >= samples || start <= -pulseLength)
			return kNone;
		return std::int32_t(start);
	}

	/// Transmit pulse starts, [event][channel] flattened as channel + event x channels.
	inline std::vector<std::int32_t> referenceTransmitStarts(const FrameAcquisition& acquisition, int channels,
	                                                         int samples, int pulseLength)
	{
		const auto centres = elementCentres(acquisition.transducer());
		const auto& events = acquisition.events();
		std::vector<std::int32_t> starts(std::size_t(channels) * events.size(), kNone);
		for (std::size_t e = 0; e < events.size(); ++e)
		{
			const PulseEchoEvent& event = events[e];
			for (int rx = event.receive.apertureFirst; rx <= event.receive.apertureLast; ++rx)
			{
				const int channel = event.receive.elementToChannelMapping[std::size_t(rx - event.receive.apertureFirst)];
				if (rx < event.transmit.apertureFirst || rx > event.transmit.apertureLast || channel >= channels)
					continue;
				const double delay = transmitDelay(event, centres[std::size_t(rx)]);
				starts[std::size_t(channel) + e * std::size_t(channels)] =
				    referenceStart(delay, event.receive.samplingFrequency, pulseLength, samples);
			}
		}
		return starts;
	}

	/// Echo pulse starts: entry ((channel + event x channels) x scatterers + s) x transmitters + k.
	inline std::vector<std::int32_t> referenceEchoStarts(const FrameAcquisition& acquisition, int channels, int samples,
	                                                     int pulseLength, const std::vector<Eigen::Vector3d>& scatterers,
	                                                     const std::vector<Eigen::Vector3d>& displacements,
	                                                     int transmitters)
	{
		const auto centres = elementCentres(acquisition.transducer());
		const auto& events = acquisition.events();
		const std::size_t perTrace = scatterers.size() * std::size_t(transmitters);
		std::vector<std::int32_t> starts(std::size_t(channels) * events.size() * perTrace, kNone);
		for (std::size_t e = 0; e < events.size(); ++e)
		{
			const PulseEchoEvent& event = events[e];
			const double c = event.transmit.speedOfSound;
			for (int rx = event.receive.apertureFirst; rx <= event.receive.apertureLast; ++rx)
			{
				const int channel = event.receive.elementToChannelMapping[std::size_t(rx - event.receive.apertureFirst)];
				if (channel >= channels)
					continue;
				for (std::size_t s = 0; s < scatterers.size(); ++s)
				{
					const Eigen::Vector3d point = scatterers[s] + displacements[e];
					for (int tx = event.transmit.apertureFirst; tx <= event.transmit.apertureLast; ++tx)
					{
						const Eigen::Vector3d& from = centres[std::size_t(tx)];
						const double time = (from - point).norm() / c + transmitDelay(event, from) +
						                    (centres[std::size_t(rx)] - point).norm() / c;
						const std::size_t k = std::size_t(tx - event.transmit.apertureFirst);
						starts[((std::size_t(channel) + e * std::size_t(channels)) * scatterers.size() + s) *
						           std::size_t(transmitters) +
						       k] = referenceStart(time, event.receive.samplingFrequency, pulseLength, samples);
					}
				}
			}
		}
		return starts;
	}

	inline FrameParameters simulationParameters(EventType type, int nTx, int nRx)
	{
		FrameParameters p;
		p.eventType = type;
		p.endDepth = 30.0;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2.0;
		p.speedOfSound = 1.54e6;
		p.maxTransmitAperture = nTx;
		p.maxReceiveAperture = nRx;
		p.receiveSamplingFrequency = 20e6;
		p.focused = {20.0, 0.0, 4};
		p.planeWave = {0.3, 1, 3};
		p.divergingWave = {15.0, 0.4, 1, 3};
		return p;
	}

	/// An acquisition of a few events of `type` on a 16-element array (linear, or convex of radius 40 mm).
	inline FrameAcquisition smallAcquisition(EventType type, bool convex, int nTx = 16, int nRx = 16)
	{
		const Transducer t = convex ? Transducer::createConvex(16, 0.3, 40.0) : Transducer::createLinear(16, 0.3);
		return FrameAcquisition(t, simulationParameters(type, nTx, nRx));
	}

	inline std::string caseName(EventType type, bool convex)
	{
		const char* names[] = {"focused", "plane wave", "diverging wave"};
		return std::string(names[int(type)]) + (convex ? " on a convex array" : " on a linear array");
	}
}
