// Common receive end time of a computed frame: late enough for the echo of every point at the
// bottom of the frame to reach every element, shared by all events.
#include "model/FrameAcquisition.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace Velquari::US
{
	namespace
	{
		/// Rows per column scanned one by one; far more than any real frame has samples per line.
		constexpr int kMaximumRowsPerColumn = 1 << 14;
		/// Columns (over all events) from which the events are shared out among the OpenMP threads.
		constexpr std::int64_t kMinimumParallelColumns = 1024;

		Eigen::Vector3d spatial(const Eigen::Vector2d& point) { return {point.x(), point.y(), 0.0}; }

		/// Time (s) at which the transmitted wave of `event` reaches `point` (mm), counted from the
		/// firing of its time-zero element.
		double transmitTimeToPoint(const Eigen::Vector3d& point, const PulseEchoEvent& event)
		{
			const PulseEchoEvent::Transmit& transmit = event.transmit;
			const double speedOfSound = transmit.speedOfSound;
			const Eigen::Vector3d& fiducial = transmit.waveFiducial;
			const Eigen::Vector3d& timeZero = transmit.timeZeroPoint;
			switch (transmit.eventType)
			{
				case EventType::Focused:
				{
					// Beyond the focus the wave diverges again from it.
					const double beyondFocus = (point - fiducial).dot(fiducial - transmit.waveStart);
					const double toFocus = (timeZero - fiducial).norm();
					const double fromFocus = (point - fiducial).norm();
					return (beyondFocus > 0 ? toFocus + fromFocus : toFocus - fromFocus) / speedOfSound;
				}
				case EventType::PlaneWave:
					return (point - timeZero).dot(fiducial) / speedOfSound;
				case EventType::DivergingWave:
					return ((point - fiducial).norm() - (timeZero - fiducial).norm()) / speedOfSound;
			}
			return 0;
		}

		/// Time (s) for the echo of `point` (mm) to reach the farthest element.
		double receiveTimeFromPoint(const Eigen::Vector3d& point, const std::vector<Eigen::Vector3d>& elements,
		                            double speedOfSound)
		{
			double latest = 0;
			for (const Eigen::Vector3d& element : elements)
				latest = std::max(latest, (point - element).norm() / speedOfSound);
			return latest;
		}

		double roundTripTime(const Eigen::Vector2d& point, const PulseEchoEvent& event,
		                     const std::vector<Eigen::Vector3d>& elements)
		{
			const Eigen::Vector3d p = spatial(point);
			return transmitTimeToPoint(p, event) + receiveTimeFromPoint(p, elements, event.transmit.speedOfSound);
		}

		/// Normalised frame coordinate of sample `index` of `count` (the middle for a single sample).
		double normalisedCoordinate(int index, int count) { return count > 1 ? double(index) / (count - 1) : 0.5; }

		/// The latest round trip (s) of one plane or diverging wave over the frame bottom inside its
		/// region. Samples of the bottom alone miss the corners where the region leaves the bottom and
		/// maxima between samples: the ends of each stretch inside the region are found by bisection
		/// and every sampled maximum is refined by golden-section search. The round trip is smooth
		/// along the bottom apart from the convex kinks where the farthest element changes, so it has
		/// at most one maximum near each sampled one.
		class BottomEchoSearch
		{
		public:
			BottomEchoSearch(const FrameGeometry& geometry, const Geometry::Polygon2D& region, const PulseEchoEvent& event,
			                 const std::vector<Eigen::Vector3d>& elements)
			    : m_geometry(geometry), m_region(region), m_event(event), m_elements(elements)
			{
			}

			/// Latest round trip inside the region, starting from `columns` samples of the bottom; 0 when
			/// no sample of the bottom lies in the region.
			double latest(int columns)
			{
				const int count = std::max(columns, 2);
				std::vector<Sample> samples;
				samples.reserve(count);
				for (int i = 0; i < count; ++i)
					samples.push_back(sample(double(i) / (count - 1)));

				// Each stretch of inside samples, extended by its exact ends, then its maxima refined.
				for (int first = 0; first < count; ++first)
				{
					if (!samples[first].inside)
						continue;
					int last = first;
					while (last + 1 < count && samples[last + 1].inside)
						++last;
					std::vector<Sample> stretch;
					if (first > 0)
						stretch.push_back(boundary(samples[first], samples[first - 1]));
					stretch.insert(stretch.end(), samples.begin() + first, samples.begin() + last + 1);
					if (last + 1 < count)
						stretch.push_back(boundary(samples[last], samples[last + 1]));
					refineMaxima(stretch);
					first = last;
				}
				return m_latest;
			}

		private:
			struct Sample
			{
				double u;
				bool inside;
				double time;
			};

			Sample sample(double u)
			{
				const Eigen::Vector2d point = m_geometry.transformPoint({u, 1.0}, FrameGeometry::NormalizedToMm);
				const Sample s{u, m_region.includesPoint(point), roundTripTime(point, m_event, m_elements)};
				if (s.inside)
					m_latest = std::max(m_latest, s.time);
				return s;
			}

			/// The inside point nearest to where the bottom leaves the region between `inside` and `outside`.
			Sample boundary(Sample inside, Sample outside)
			{
				for (int i = 0; i < kIterations && inside.u != outside.u; ++i)
				{
					const double u = 0.5 * (inside.u + outside.u);
					if (u == inside.u || u == outside.u)
						break;
					const Sample middle = sample(u);
					(middle.inside ? inside : outside) = middle;
				}
				return inside;
			}

			void refineMaxima(const std::vector<Sample>& stretch)
			{
				const int size = int(stretch.size());
				for (int k = 0; k < size; ++k)
				{
					const bool aboveLeft = k == 0 || stretch[k].time >= stretch[k - 1].time;
					const bool aboveRight = k + 1 == size || stretch[k].time >= stretch[k + 1].time;
					if (aboveLeft && aboveRight && size > 1)
						goldenSection(stretch[std::max(k - 1, 0)].u, stretch[std::min(k + 1, size - 1)].u);
				}
			}

			void goldenSection(double low, double high)
			{
				const double ratio = (std::sqrt(5.0) - 1) / 2;
				double u1 = high - ratio * (high - low);
				double u2 = low + ratio * (high - low);
				double t1 = sample(u1).time;
				double t2 = sample(u2).time;
				for (int i = 0; i < kIterations && u1 < u2; ++i)
				{
					if (t1 < t2)
					{
						low = u1;
						u1 = u2;
						t1 = t2;
						u2 = low + ratio * (high - low);
						t2 = sample(u2).time;
					}
					else
					{
						high = u2;
						u2 = u1;
						t2 = t1;
						u1 = high - ratio * (high - low);
						t1 = sample(u1).time;
					}
				}
			}

			/// Bisection and golden-section steps: enough to reach double resolution on [0, 1].
			static constexpr int kIterations = 80;

			const FrameGeometry& m_geometry;
			const Geometry::Polygon2D& m_region;
			const PulseEchoEvent& m_event;
			const std::vector<Eigen::Vector3d>& m_elements;
			double m_latest = 0;
		};

		/// The deepest of `rows` samples of column `u` inside the region, or nothing. Rows are tried one
		/// by one from the bottom up; only absurdly many rows (from extreme frequencies or depths) are
		/// tried in strides, the last inside row then found by bisection: a straight column crosses the
		/// convex region in one stretch.
		std::optional<Eigen::Vector2d> deepestInside(const FrameGeometry& geometry, const Geometry::Polygon2D& region,
		                                             double u, int rows)
		{
			const auto point = [&](int n) {
				return geometry.transformPoint({u, normalisedCoordinate(n, rows)}, FrameGeometry::NormalizedToMm);
			};
			const int stride = std::max(1, rows / kMaximumRowsPerColumn);
			for (int n = rows - 1; n > -stride; n -= stride)
			{
				int inside = std::max(n, 0);
				if (!region.includesPoint(point(inside)))
					continue;
				int outside = std::min(inside + stride, rows);
				while (outside - inside > 1)
				{
					const int middle = inside + (outside - inside) / 2;
					(region.includesPoint(point(middle)) ? inside : outside) = middle;
				}
				return point(inside);
			}
			return std::nullopt;
		}

		/// The latest round trip (s) of one plane or diverging wave over the frame inside its region:
		/// per column the deepest sample inside the region, then the whole frame bottom inside it.
		double latestEchoTime(const FrameGeometry& geometry, const Geometry::Polygon2D& region,
		                      const PulseEchoEvent& event, const std::vector<Eigen::Vector3d>& elements, int columns,
		                      int rows)
		{
			double latest = 0;
			for (int i = 0; i < columns; ++i)
				if (const auto point = deepestInside(geometry, region, normalisedCoordinate(i, columns), rows))
					latest = std::max(latest, roundTripTime(*point, event, elements));
			return std::max(latest, BottomEchoSearch(geometry, region, event, elements).latest(columns));
		}
	}

	void FrameAcquisition::fillEndTimeFocused()
	{
		const std::vector<Eigen::Vector3d> elements = m_transducer.elementPositions();
		const FrameGeometry* geometry = m_frameGeometry->frameGeometry();
		const int beams = int(m_events.size());

		// The estimates take part, so a single beam (no lateral position on the frame) keeps its own.
		double endTime = 0;
		for (int i = 0; i < beams; ++i)
		{
			const PulseEchoEvent& event = m_events[i];
			endTime = std::max(endTime, event.receive.endTime);
			if (beams < 2 || !geometry)
				continue;
			// The bottom of the frame at the beam's lateral position.
			const Eigen::Vector2d bottom =
			    geometry->transformPoint({double(i) / (beams - 1), 1.0}, FrameGeometry::NormalizedToMm);
			endTime = std::max(endTime, roundTripTime(bottom, event, elements));
		}
		for (PulseEchoEvent& event : m_events)
			event.receive.endTime = endTime;
	}

	void FrameAcquisition::fillEndTimeUltrafast()
	{
		const std::vector<Eigen::Vector3d> elements = m_transducer.elementPositions();
		const FrameGeometry* geometry = m_frameGeometry->frameGeometry();
		const int columns = m_ultrasoundMetadata->numberOfLines;
		const int rows = m_ultrasoundMetadata->samplesPerLine;
		const int events = (geometry && m_rois) ? std::min(int(m_events.size()), m_rois->size()) : 0;
		const BeamformingRois* rois = m_rois.get();

		// The estimates do not take part: the regions say exactly what each event must record.
		// Small frames stay on the calling thread, where waking the pool would cost more than the work.
		const bool parallel = std::int64_t(events) * columns >= kMinimumParallelColumns;
		double endTime = 0;
#pragma omp parallel for schedule(static) reduction(max : endTime) if (parallel)
		for (int b = 0; b < events; ++b)
			endTime = std::max(endTime, latestEchoTime(*geometry, rois->roi(b), m_events[b], elements, columns, rows));

		for (PulseEchoEvent& event : m_events)
			event.receive.endTime = endTime;
	}
}
