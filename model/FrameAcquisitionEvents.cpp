// Events of a frame acquisition computed from its parameters: one focused beam per scan line, or
// steered plane or diverging waves from one or more sub-apertures.
#include "model/FrameAcquisition.h"

#include <algorithm>
#include <cmath>

namespace Velquari::US
{
	namespace
	{
		/// Relative tolerance of the uniform samples along the transducer's shape.
		constexpr double kShapeSamplingTolerance = 1e-10;

		/// Beam origins spaced uniformly along the array (mm). A single beam takes the middle of
		/// three samples: the centre of the array.
		std::vector<Eigen::Vector3d> beamOrigins(const Transducer& transducer, int beams)
		{
			if (beams < 1)
				return {};
			const Spline shape = transducer.shape();
			if (beams > 1)
				return shape.getUniformSamples(beams, kShapeSamplingTolerance);
			const std::vector<Eigen::Vector3d> samples = shape.getUniformSamples(3, kShapeSamplingTolerance);
			if (samples.empty())
				return {};
			return {samples[samples.size() / 2]};
		}

		/// Beam angle (rad) from the depth axis: the steering alone on a linear array; on a convex
		/// array the steering is added to the element normal at the beam origin. A single convex
		/// beam sits at the apex, where the normal is the depth axis.
		double beamAngle(const Transducer& transducer, const FrameParameters::FocusedParameters& focused, int beam)
		{
			const int beams = focused.numberFocusedBeamsTotal;
			if (transducer.isLinear() || beams < 2)
				return focused.steeringAngle;
			const double arcAngle = transducer.pitch() * (transducer.numElements() - 1) / *transducer.radiusCurvature();
			return focused.steeringAngle - arcAngle / 2 + beam * arcAngle / (beams - 1);
		}

		/// Centres (mm) of `count` sub-apertures of `aperture` elements spread evenly from the first
		/// to the last element. The caller keeps aperture <= element count; an aperture < 1 (which
		/// the event factories refuse) gets the origin instead of reading outside the element list.
		std::vector<Eigen::Vector3d> subApertureCentres(const std::vector<Eigen::Vector3d>& elements, int aperture,
		                                                int count)
		{
			std::vector<Eigen::Vector3d> centres;
			const int numElements = int(elements.size());
			const double step = count > 1 ? double(numElements - aperture) / (count - 1) : 0.0;
			for (int i = 0; i < count; ++i)
			{
				const int first = int(std::lround(i * step));
				const int last = first + aperture - 1;
				if (aperture < 1 || first < 0 || last >= numElements)
					centres.push_back(Eigen::Vector3d::Zero());
				else
					centres.push_back((elements[first] + elements[last]) / 2);
			}
			return centres;
		}

		/// Steering angle (rad) of event j of n per aperture, spread evenly over `range` around 0.
		double waveAngle(double range, int events, int j)
		{
			return range / std::max(events - 1, 1) * j - range / 2;
		}
	}

	void FrameAcquisition::fillEventHighlevelParameters(PulseEchoEvent& event, const FrameParameters& parameters) const
	{
		event.transmit.pulseFrequency = parameters.pulseFrequency;
		event.transmit.pulseLength = parameters.pulseLength;
		event.transmit.speedOfSound = parameters.speedOfSound;
		event.receive.samplingFrequency = parameters.receiveSamplingFrequency;
		event.receive.startTime = 0;
		// Down to the end depth and back to the farthest element of a full receive aperture, plus 2 %.
		const double depth = parameters.endDepth;
		const double apertureWidth = m_transducer.pitch() * parameters.maxReceiveAperture;
		event.receive.endTime =
		    (std::sqrt(depth * depth + apertureWidth * apertureWidth) + depth) / parameters.speedOfSound * 1.02;
	}

	void FrameAcquisition::calculateFocused()
	{
		const FrameParameters& parameters = *m_frameParameters;
		const FrameParameters::FocusedParameters& focused = parameters.focused;
		m_events.clear();

		const std::vector<Eigen::Vector3d> origins = beamOrigins(m_transducer, focused.numberFocusedBeamsTotal);
		for (int beam = 0; beam < int(origins.size()); ++beam)
		{
			const double angle = beamAngle(m_transducer, focused, beam);
			const Eigen::Vector3d focus =
			    origins[beam] + focused.focalDepth * Eigen::Vector3d(std::sin(angle), std::cos(angle), 0);
			PulseEchoEvent event = PulseEchoEvent::createFocused(m_transducer, origins[beam], focus,
			                                                     parameters.maxTransmitAperture,
			                                                     parameters.maxReceiveAperture);
			fillEventHighlevelParameters(event, parameters);
			m_events.push_back(std::move(event));
		}

		calculateFocusedMetadata();
		fillEndTimeFocused();
	}

	void FrameAcquisition::calculatePlaneWave()
	{
		const FrameParameters& parameters = *m_frameParameters;
		const FrameParameters::PlaneWaveParameters& planeWave = parameters.planeWave;
		m_events.clear();

		const int aperture = std::max(parameters.maxTransmitAperture, parameters.maxReceiveAperture);
		const auto centres = subApertureCentres(m_transducer.elementPositions(), aperture, planeWave.numberApertures);
		for (const Eigen::Vector3d& centre : centres)
			for (int j = 0; j < planeWave.numberEventsPerAperture; ++j)
			{
				const double angle = waveAngle(planeWave.planeAngleRange, planeWave.numberEventsPerAperture, j);
				PulseEchoEvent event = PulseEchoEvent::createPlaneWave(
				    m_transducer, centre, angle, parameters.maxTransmitAperture, parameters.maxReceiveAperture);
				fillEventHighlevelParameters(event, parameters);
				m_events.push_back(std::move(event));
			}

		calculatePlaneWaveMetadata();
		fillEndTimeUltrafast();
	}

	void FrameAcquisition::calculateDivergingWave()
	{
		const FrameParameters& parameters = *m_frameParameters;
		const FrameParameters::DivergingWaveParameters& divergingWave = parameters.divergingWave;
		m_events.clear();

		const int aperture = std::max(parameters.maxTransmitAperture, parameters.maxReceiveAperture);
		const auto centres =
		    subApertureCentres(m_transducer.elementPositions(), aperture, divergingWave.numberApertures);
		for (const Eigen::Vector3d& centre : centres)
			for (int j = 0; j < divergingWave.numberEventsPerAperture; ++j)
			{
				const double angle =
				    waveAngle(divergingWave.steeringAngleRange, divergingWave.numberEventsPerAperture, j);
				// Behind the array, opposite to the steering direction.
				const Eigen::Vector3d virtualSource = centre + divergingWave.virtualSourceDistance *
				                                                   Eigen::Vector3d(-std::sin(angle), -std::cos(angle), 0);
				PulseEchoEvent event = PulseEchoEvent::createDivergingWave(
				    m_transducer, centre, virtualSource, parameters.maxTransmitAperture, parameters.maxReceiveAperture);
				fillEventHighlevelParameters(event, parameters);
				m_events.push_back(std::move(event));
			}

		calculateDivergingWaveMetadata();
		fillEndTimeUltrafast();
	}
}
