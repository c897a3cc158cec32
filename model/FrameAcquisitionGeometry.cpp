// Frame geometry, beamforming regions and ultrasound metadata of a computed frame acquisition.
#include "model/FrameAcquisition.h"

#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace Velquari::US
{
	namespace
	{
		constexpr double kPi = 3.14159265358979323846;
		/// Software-beamformed imaging mode of the host's ultrasound metadata.
		constexpr int kUltrasoundModeSoftwareBeamformed = 6;
		/// Narrowest focused frame (mm), so that a single beam still gets an image.
		constexpr double kMinimumFocusedWidth = 1.0;
		/// Beyond this virtual-apex distance (mm) a plane-wave frame on a linear array is drawn
		/// as a rectangle instead of a sector.
		constexpr double kMaximumSectorRadius = 1000.0;

		double degrees(double radians) { return radians * 180.0 / kPi; }

		Eigen::Vector2d planar(const Eigen::Vector3d& point) { return point.head<2>(); }

		/// The unit vector along `v`, or `v` itself when it is zero.
		Eigen::Vector2d unitOrZero(const Eigen::Vector2d& v)
		{
			const double norm = v.norm();
			return norm > 0 ? Eigen::Vector2d(v / norm) : v;
		}

		/// ceil(value) as a count, at most INT_MAX; 0 for values that are negative or not finite
		/// (a negative depth over a speed of sound of -0 divides to +inf).
		int countFromReal(double value)
		{
			const double rounded = std::ceil(value);
			if (!(rounded >= 0) || !std::isfinite(rounded))
				return 0;
			return rounded >= double(INT_MAX) ? INT_MAX : int(rounded);
		}

		void fillUltrasoundMetadata(UltrasoundMetadata& metadata, const FrameParameters& parameters, int lines,
		                            double focalDepth)
		{
			metadata.mode = kUltrasoundModeSoftwareBeamformed;
			metadata.harmonic = false;
			metadata.depthStart = 0;
			metadata.depthEnd = parameters.endDepth;
			metadata.numberOfLines = lines;
			// Three samples per wavelength.
			const double wavelength = parameters.speedOfSound / parameters.pulseFrequency;
			metadata.samplesPerLine = countFromReal((metadata.depthEnd - metadata.depthStart) / wavelength * 3);
			metadata.focalDepth = focalDepth;
			metadata.transmitFrequency = parameters.pulseFrequency;
			metadata.speedOfSound = parameters.speedOfSound;
		}

		/// Rectangle below a linear array spanning the beam origins (one beam spacing wider), sheared
		/// by the steering; at least 1 mm wide.
		std::unique_ptr<FrameGeometry> focusedLinearGeometry(const std::vector<PulseEchoEvent>& events,
		                                                     const FrameParameters& parameters)
		{
			double span = 0;
			if (!events.empty())
			{
				Eigen::Vector3d leftmost = events.front().transmit.waveStart;
				Eigen::Vector3d rightmost = leftmost;
				for (const PulseEchoEvent& event : events)
				{
					const Eigen::Vector3d& start = event.transmit.waveStart;
					if (start.x() < leftmost.x())
						leftmost = start;
					if (start.x() > rightmost.x())
						rightmost = start;
				}
				span = (planar(rightmost) - planar(leftmost)).norm();
			}
			const int beams = int(events.size());
			double width = span / std::max(beams - 1, 1) * beams;
			if (!(width >= kMinimumFocusedWidth))
				width = kMinimumFocusedWidth;
			const double steering = parameters.focused.steeringAngle;
			return std::make_unique<FrameGeometryLinear>(width, std::cos(steering) * parameters.endDepth,
			                                             degrees(steering));
		}

		/// Steered beams from a convex array, opening over the beam origins (one beam spacing wider).
		std::unique_ptr<FrameGeometry> focusedConvexGeometry(const std::vector<PulseEchoEvent>& events,
		                                                     const FrameParameters& parameters, double radius)
		{
			const double steering = degrees(parameters.focused.steeringAngle);
			auto geometry = std::make_unique<FrameGeometryConvexSteered>(radius, 0.0, parameters.endDepth, steering);
			const Eigen::Vector2d apex = geometry->apex();
			double smallest = 2 * kPi;
			double largest = -2 * kPi;
			for (const PulseEchoEvent& event : events)
			{
				const Eigen::Vector2d u = unitOrZero(planar(event.transmit.waveStart) - apex);
				const double angle = std::atan2(u.x(), u.y());
				smallest = std::min(smallest, angle);
				largest = std::max(largest, angle);
			}
			const int beams = int(events.size());
			const double opening = beams > 0 ? (largest - smallest) / std::max(beams - 1, 1) * beams * 0.5 : 0.0;
			return std::make_unique<FrameGeometryConvexSteered>(radius, degrees(opening), parameters.endDepth, steering);
		}

		/// The frame of plane and diverging waves: the whole array, a sector from the virtual apex
		/// of the steering range on a linear array (a rectangle when that apex is far away), the fan
		/// of the arc on a convex array.
		std::unique_ptr<FrameGeometry> ultrafastGeometry(const Transducer& transducer, double angleRange, double depth)
		{
			const double arrayLength = transducer.pitch() * (transducer.numElements() - 1);
			if (transducer.isConvex())
			{
				const double radius = *transducer.radiusCurvature();
				return std::make_unique<FrameGeometryConvex>(radius, degrees(arrayLength / radius * 0.5), depth);
			}
			const double apexDistance = arrayLength * 0.5 / std::tan(angleRange * 0.5);
			// Not-a-number (no range on a single element) counts as far away, like an infinite distance.
			if (!(apexDistance <= kMaximumSectorRadius))
				return std::make_unique<FrameGeometryLinear>(arrayLength, depth, 0.0);
			return std::make_unique<FrameGeometrySector>(degrees(angleRange * 0.5), apexDistance, apexDistance + depth, 1.0);
		}

		/// The area insonified by one plane or diverging wave and seen by its receive aperture: from
		/// the ends a, b of the overlap of both apertures along the wave down by `height` (mm).
		Geometry::Polygon2D ultrafastRegion(const PulseEchoEvent& event, const std::vector<Eigen::Vector3d>& elements,
		                                    double height)
		{
			const int lastElement = int(elements.size()) - 1;
			const int left = std::clamp(std::max(event.transmit.apertureFirst, event.receive.apertureFirst), 0, lastElement);
			const int right = std::clamp(std::min(event.transmit.apertureLast, event.receive.apertureLast), 0, lastElement);
			const Eigen::Vector2d a = planar(elements[left]);
			const Eigen::Vector2d b = planar(elements[right]);

			if (event.transmit.eventType == EventType::DivergingWave)
			{
				const Eigen::Vector2d source = planar(event.transmit.waveFiducial);
				const Eigen::Vector2d ua = unitOrZero(a - source);
				const Eigen::Vector2d ub = unitOrZero(b - source);
				return Geometry::Polygon2D({a, a + height / ua.y() * ua, b + height / ub.y() * ub, b});
			}
			const Eigen::Vector2d u = unitOrZero(planar(event.transmit.waveFiducial));
			const double length = height / u.y();
			return Geometry::Polygon2D({a, a + length * u, b + length * u, b});
		}

		/// Frame, regions (one per event) and metadata of plane or diverging waves over `angleRange` (rad).
		void setUltrafastFrame(const Transducer& transducer, const std::vector<PulseEchoEvent>& events,
		                       const FrameParameters& parameters, double angleRange,
		                       std::unique_ptr<BeamformingRois>& rois, FrameGeometryMetadata& frameGeometry,
		                       UltrasoundMetadata& metadata)
		{
			std::unique_ptr<FrameGeometry> geometry = ultrafastGeometry(transducer, angleRange, parameters.endDepth);
			geometry->setCoordinateSystem(1);
			geometry->setDepth(parameters.endDepth);
			const double height = geometry->bounds().height();

			const std::vector<Eigen::Vector3d> elements = transducer.elementPositions();
			auto regions = std::make_unique<BeamformingRois>();
			for (const PulseEchoEvent& event : events)
				regions->add(ultrafastRegion(event, elements, height));
			rois = std::move(regions);

			fillUltrasoundMetadata(metadata, parameters, 2 * transducer.numElements() - 1, 0.0);
			frameGeometry.setFrameGeometry(std::move(geometry));
		}
	}

	void FrameAcquisition::calculateFocusedMetadata()
	{
		const FrameParameters& parameters = *m_frameParameters;
		std::unique_ptr<FrameGeometry> geometry =
		    m_transducer.isConvex() ? focusedConvexGeometry(m_events, parameters, *m_transducer.radiusCurvature())
		                            : focusedLinearGeometry(m_events, parameters);
		geometry->setCoordinateSystem(1);

		// One line per beam, from its origin along the beam to the end depth.
		auto rois = std::make_unique<BeamformingRois>();
		for (const PulseEchoEvent& event : m_events)
		{
			const Eigen::Vector2d origin = planar(event.transmit.waveStart);
			const Eigen::Vector2d direction = unitOrZero(planar(event.transmit.waveFiducial) - origin);
			rois->add(Geometry::Polygon2D({origin, origin + parameters.endDepth * direction}));
		}
		m_rois = std::move(rois);

		fillUltrasoundMetadata(*m_ultrasoundMetadata, parameters, int(m_events.size()), parameters.focused.focalDepth);
		m_frameGeometry->setFrameGeometry(std::move(geometry));
	}

	void FrameAcquisition::calculatePlaneWaveMetadata()
	{
		setUltrafastFrame(m_transducer, m_events, *m_frameParameters, m_frameParameters->planeWave.planeAngleRange,
		                  m_rois, *m_frameGeometry, *m_ultrasoundMetadata);
	}

	void FrameAcquisition::calculateDivergingWaveMetadata()
	{
		setUltrafastFrame(m_transducer, m_events, *m_frameParameters,
		                  m_frameParameters->divergingWave.steeringAngleRange, m_rois, *m_frameGeometry,
		                  *m_ultrasoundMetadata);
	}
}
