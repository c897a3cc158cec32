// Common receive end time of a computed frame: late enough for the echo of every point at the
// bottom of the frame to reach every element, shared by all events.
#include "model/FarthestElement.h"
#include "model/FrameAcquisition.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		/// Columns (over all events) from which the events are shared out among the OpenMP threads.
		/// A frame of a dozen plane waves takes about 2 ms on one thread; waking the pool for it
		/// costs more than that, and on a busy machine far more (200 such acquisitions loaded in
		/// 0.44 s on one thread and in 10 s on eight spinning ones at a load of 30).
		constexpr std::int64_t kMinimumParallelColumns = 16384;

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

		double roundTripTime(const Eigen::Vector2d& point, const PulseEchoEvent& event, const FarthestElement& farthest)
		{
			const Eigen::Vector3d p = spatial(point);
			return transmitTimeToPoint(p, event) + farthest.distance(p) / event.transmit.speedOfSound;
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
			                 const FarthestElement& farthest)
			    : m_geometry(geometry), m_region(region), m_event(event), m_farthest(farthest)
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
				const Sample s{u, m_region.includesPoint(point), roundTripTime(point, m_event, m_farthest)};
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
			const FarthestElement& m_farthest;
			double m_latest = 0;
		};

		double cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() * b.y() - a.y() * b.x(); }

		/// One column of the frame: the straight segment from its top (v = 0) to its bottom (v = 1),
		/// along which v runs evenly, as in every frame geometry.
		struct Column
		{
			double u;
			Eigen::Vector2d top;
			Eigen::Vector2d bottom;
		};

		/// Where the column meets the region's edges, as values of v in [0, 1] (deepest first), with
		/// both ends of the column. Between two neighbours the column is either inside or outside.
		/// An edge along the column gives its ends; a value too many changes nothing.
		std::vector<double> edgeCrossings(const Column& column, const Geometry::Polygon2D& region)
		{
			// Slack along an edge (relative), so that a crossing at a vertex is never lost.
			constexpr double kSlack = 1e-9;
			std::vector<double> crossings;
			crossings.reserve(2 + 2 * region.points.size());
			crossings.push_back(0.0);
			crossings.push_back(1.0);
			const Eigen::Vector2d along = column.bottom - column.top;
			const double lengthSquared = along.squaredNorm();
			const auto& points = region.points;
			for (std::size_t k = 0; k < points.size(); ++k)
			{
				const Eigen::Vector2d& from = points[k];
				const Eigen::Vector2d edge = points[(k + 1) % points.size()] - from;
				const Eigen::Vector2d offset = from - column.top;
				const double denominator = cross(along, edge);
				if (denominator != 0)
				{
					const double onEdge = cross(offset, along) / denominator;
					if (onEdge >= -kSlack && onEdge <= 1 + kSlack)
						crossings.push_back(cross(offset, edge) / denominator);
				}
				else if (lengthSquared > 0)
				{
					crossings.push_back(offset.dot(along) / lengthSquared);
					crossings.push_back((offset + edge).dot(along) / lengthSquared);
				}
			}
			crossings.erase(std::remove_if(crossings.begin(), crossings.end(), [](double v) { return !(v >= 0 && v <= 1); }),
			                crossings.end());
			std::sort(crossings.begin(), crossings.end(), std::greater<double>());
			crossings.erase(std::unique(crossings.begin(), crossings.end()), crossings.end());
			return crossings;
		}

		/// The deepest of `rows` samples of the column inside the region, or nothing, as a scan of
		/// every row from the bottom up finds it, in a time that does not grow with the rows: only
		/// the rows next to where the column meets the region's edges, and the deepest row of each
		/// stretch between them that lies inside, can be the first inside.
		std::optional<Eigen::Vector2d> deepestInside(const FrameGeometry& geometry, const Column& column,
		                                             const Geometry::Polygon2D& region, int rows)
		{
			const auto point = [&](std::int64_t n) {
				return geometry.transformPoint({column.u, normalisedCoordinate(int(n), rows)},
				                               FrameGeometry::NormalizedToMm);
			};
			const std::int64_t last = rows - 1;
			// Rows from `from` down to `to` (clamped), bottom up; `next` is the deepest not yet tried.
			std::int64_t next = last;
			std::optional<Eigen::Vector2d> found;
			const auto tryRows = [&](std::int64_t from, std::int64_t to) {
				for (std::int64_t n = std::min(from, next); n >= std::max<std::int64_t>(to, 0) && !found; --n)
				{
					const Eigen::Vector2d p = point(n);
					if (region.includesPoint(p))
						found = p;
				}
				next = std::min(next, std::max<std::int64_t>(to, 0) - 1);
			};
			// The row at or just above `v`.
			const auto rowAt = [&](double v) { return std::int64_t(std::floor(v * double(last))); };

			const std::vector<double> crossings = edgeCrossings(column, region);
			for (std::size_t k = 0; k < crossings.size() && !found && next >= 0; ++k)
			{
				// Rounding decides the rows next to a crossing: try them.
				const std::int64_t near = rowAt(crossings[k]);
				tryRows(near + 1, near - 1);
				if (found || k + 1 == crossings.size())
					break;
				// The stretch up to the next crossing lies inside or outside as a whole.
				const double middle = 0.5 * (crossings[k] + crossings[k + 1]);
				const std::int64_t nextNear = rowAt(crossings[k + 1]);
				if (region.includesPoint(geometry.transformPoint({column.u, middle}, FrameGeometry::NormalizedToMm)))
					tryRows(near - 2, nextNear + 2);
				next = std::min(next, nextNear + 1);
			}
			return found;
		}

		/// The latest round trip (s) of one plane or diverging wave over the frame inside its region:
		/// per column the deepest sample inside the region, then the whole frame bottom inside it.
		double latestEchoTime(const FrameGeometry& geometry, const std::vector<Column>& columns,
		                      const Geometry::Polygon2D& region, const PulseEchoEvent& event,
		                      const FarthestElement& farthest, int rows)
		{
			double latest = 0;
			if (rows > 0)
				for (const Column& column : columns)
					if (const auto point = deepestInside(geometry, column, region, rows))
						latest = std::max(latest, roundTripTime(*point, event, farthest));
			return std::max(latest, BottomEchoSearch(geometry, region, event, farthest).latest(int(columns.size())));
		}
	}

	void FrameAcquisition::fillEndTimeFocused()
	{
		const FarthestElement farthest(m_transducer);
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
			endTime = std::max(endTime, roundTripTime(bottom, event, farthest));
		}
		for (PulseEchoEvent& event : m_events)
			event.receive.endTime = endTime;
	}

	void FrameAcquisition::fillEndTimeUltrafast()
	{
		const FarthestElement farthest(m_transducer);
		const FrameGeometry* geometry = m_frameGeometry->frameGeometry();
		const int rows = m_ultrasoundMetadata->samplesPerLine;
		const int events = (geometry && m_rois) ? std::min(int(m_events.size()), m_rois->size()) : 0;
		const BeamformingRois* rois = m_rois.get();

		// The columns are the same for every event.
		std::vector<Column> columns;
		if (events > 0)
			for (int i = 0, count = std::max(m_ultrasoundMetadata->numberOfLines, 0); i < count; ++i)
			{
				const double u = normalisedCoordinate(i, count);
				columns.push_back({u, geometry->transformPoint({u, 0.0}, FrameGeometry::NormalizedToMm),
				                   geometry->transformPoint({u, 1.0}, FrameGeometry::NormalizedToMm)});
			}

		// The estimates do not take part: the regions say exactly what each event must record.
		// Small frames stay on the calling thread, where waking the pool would cost more than the work.
		const bool parallel = std::int64_t(events) * std::int64_t(columns.size()) >= kMinimumParallelColumns;
		double endTime = 0;
#pragma omp parallel for schedule(static) reduction(max : endTime) if (parallel)
		for (int b = 0; b < events; ++b)
			endTime = std::max(endTime, latestEchoTime(*geometry, columns, rois->roi(b), m_events[b], farthest, rows));

		for (PulseEchoEvent& event : m_events)
			event.receive.endTime = endTime;
	}
}
