#include "model/PulseEchoEvent.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kCategory = "PulseEchoEvent";

		constexpr const char* kBlockTransmit = "transmit";
		constexpr const char* kBlockReceive = "receive";
		constexpr const char* kKeyPulseFrequency = "pulseFrequency";
		constexpr const char* kKeyPulseLength = "pulseLength";
		constexpr const char* kKeySpeedOfSound = "speedOfSound";
		constexpr const char* kKeyApertureFirst = "apertureFirst";
		constexpr const char* kKeyApertureLast = "apertureLast";
		constexpr const char* kKeyEventType = "eventType";
		constexpr const char* kKeyTimeZeroPoint = "timeZeroPoint";
		constexpr const char* kKeyWaveFiducial = "waveFiducial";
		constexpr const char* kKeyWaveStart = "waveStart";
		constexpr const char* kKeySamplingFrequency = "samplingFrequency";
		constexpr const char* kKeyStartTime = "startTime";
		constexpr const char* kKeyEndTime = "endTime";
		constexpr const char* kKeyElementToChannelMapping = "elementToChannelMapping";

		constexpr const char* kEmptyAperture = "empty aperture requested";
		constexpr const char* kNonFiniteDistances =
		    "Cannot place an aperture of {} elements around ({}, {}, {}): the element distances are not finite";
		constexpr const char* kApertureOutsideArray =
		    "Transmit aperture [{}, {}] lies outside the {} elements of the transducer, no delays computed";
		constexpr const char* kNegativeDelays =
		    "There are negative delays, this might be unsupported by the ultrasound hardware";
		constexpr const char* kNoZeroDelay = "There is no zero delay, this might lead to shift in zero time";
		constexpr const char* kUnknownEventType = "Unknown eventType value {} during configure";
		constexpr const char* kNotPositive = "{} {} is not a finite value above 0; the event keeps {}";

		// Delays this close below zero are rounding noise of the time-zero choice (s).
		constexpr double kNegativeDelayNoise = 1e-20;
		// A delay up to this counts as the zero of the transmit (s).
		constexpr double kZeroDelayTolerance = 1e-9;

		/// Reads `key` into `value` when it holds a finite value above 0; logs any other value.
		void readPositive(const Properties& p, const char* key, double& value)
		{
			double read = 0;
			if (!p.param(key, read))
				return;
			if (std::isfinite(read) && read > 0)
				value = read;
			else
				Log::write(Log::Error, kCategory, kNotPositive, key, read, value);
		}

		struct Aperture
		{
			int first;
			int last;  // inclusive
		};

		/// The `size` elements nearest to `point`; ties at the farthest distance taken go to the
		/// lower element indices. Nothing (and an error) for a size <= 0.
		std::optional<Aperture> apertureAroundPoint(const Transducer& transducer, const Eigen::Vector3d& point, int size)
		{
			if (size <= 0)
			{
				Log::write(Log::Error, kCategory, kEmptyAperture);
				return std::nullopt;
			}
			const int n = transducer.numElements();
			if (size >= n)
				return Aperture{0, n - 1};

			const std::vector<Eigen::Vector3d> positions = transducer.elementPositions();
			std::vector<double> distances(positions.size());
			for (std::size_t i = 0; i < positions.size(); ++i)
				distances[i] = (positions[i] - point).norm();
			// Sorting NaNs breaks the ordering the threshold relies on (and std::sort itself).
			if (!std::all_of(distances.begin(), distances.end(), [](double d) { return std::isfinite(d); }))
			{
				Log::write(Log::Error, kCategory, kNonFiniteDistances, size, point.x(), point.y(), point.z());
				return std::nullopt;
			}
			// The size-th smallest distance; no full sort needed.
			std::vector<double> sorted = distances;
			std::nth_element(sorted.begin(), sorted.begin() + (size - 1), sorted.end());
			const double threshold = sorted[std::size_t(size - 1)];
			// The `size` smallest distances include one <= threshold, so `first` is always found, and
			// at least `size` indices from `first` on are <= threshold, so `last` stays in the array.
			const auto firstIt = std::find_if(distances.begin(), distances.end(), [&](double d) { return d <= threshold; });
			const int first = int(firstIt - distances.begin());
			return Aperture{first, first + size - 1};
		}

		/// Index in [first, last] of the first element with the strictly best score (`better(a, b)`:
		/// a beats b); `first` when none beats it.
		template <class Score, class Better>
		int bestElement(const std::vector<Eigen::Vector3d>& positions, int first, int last, double initial, Score score,
		                Better better)
		{
			int best = first;
			double bestScore = initial;
			for (int i = first; i <= last; ++i)
			{
				const double s = score(positions[std::size_t(i)]);
				if (better(s, bestScore))
				{
					bestScore = s;
					best = i;
				}
			}
			return best;
		}

		/// The element of the transmit aperture that fires first, so that every delay is
		/// non-negative with a zero there.
		Eigen::Vector3d timeZeroElement(const std::vector<Eigen::Vector3d>& positions, const PulseEchoEvent::Transmit& tx)
		{
			const Eigen::Vector3d& f = tx.waveFiducial;
			const double largest = std::numeric_limits<double>::max();
			const auto larger = [](double a, double b) { return a > b; };
			const auto smaller = [](double a, double b) { return a < b; };
			int best = tx.apertureFirst;
			switch (tx.eventType)
			{
			case EventType::Focused:
				// Farthest from the focus.
				best = bestElement(positions, tx.apertureFirst, tx.apertureLast, 0.0,
				                   [&](const Eigen::Vector3d& e) { return (e - f).norm(); }, larger);
				break;
			case EventType::PlaneWave:
				// Smallest projection onto the propagation direction.
				best = bestElement(positions, tx.apertureFirst, tx.apertureLast, largest,
				                   [&](const Eigen::Vector3d& e) { return e.dot(f); }, smaller);
				break;
			case EventType::DivergingWave:
				// Nearest to the virtual source.
				best = bestElement(positions, tx.apertureFirst, tx.apertureLast, largest,
				                   [&](const Eigen::Vector3d& e) { return (e - f).norm(); }, smaller);
				break;
			}
			return positions[std::size_t(best)];
		}

		PulseEchoEvent createEvent(EventType type, const Transducer& transducer, const Eigen::Vector3d& origin,
		                           const Eigen::Vector3d& fiducial, int nTx, int nRx)
		{
			PulseEchoEvent event;
			event.transmit.eventType = type;
			event.transmit.waveStart = origin;
			event.transmit.waveFiducial = fiducial;

			const std::optional<Aperture> tx = apertureAroundPoint(transducer, origin, nTx);
			const std::optional<Aperture> rx = apertureAroundPoint(transducer, origin, nRx);
			event.transmit.apertureFirst = tx.value().first;
			event.transmit.apertureLast = tx.value().last;
			event.receive.apertureFirst = rx.value().first;
			event.receive.apertureLast = rx.value().last;

			// The channel follows the element index (modulo the aperture size), not the position
			// within the aperture: a receive aperture [5, 8] of 4 elements uses channels 1, 2, 3, 0.
			for (int i = rx->first; i <= rx->last; ++i)
				event.receive.elementToChannelMapping.push_back(i % nRx);

			if (tx->first <= tx->last)
				event.transmit.timeZeroPoint = timeZeroElement(transducer.elementPositions(), event.transmit);
			return event;
		}
	}

	PulseEchoEvent PulseEchoEvent::createFocused(const Transducer& transducer, const Eigen::Vector3d& origin,
	                                             const Eigen::Vector3d& focus, int nTx, int nRx)
	{
		return createEvent(EventType::Focused, transducer, origin, focus, nTx, nRx);
	}

	PulseEchoEvent PulseEchoEvent::createPlaneWave(const Transducer& transducer, const Eigen::Vector3d& origin,
	                                               double angle, int nTx, int nRx)
	{
		const Eigen::Vector3d direction(std::sin(angle), std::cos(angle), 0.0);
		return createEvent(EventType::PlaneWave, transducer, origin, direction, nTx, nRx);
	}

	PulseEchoEvent PulseEchoEvent::createDivergingWave(const Transducer& transducer, const Eigen::Vector3d& origin,
	                                                   const Eigen::Vector3d& virtualSource, int nTx, int nRx)
	{
		return createEvent(EventType::DivergingWave, transducer, origin, virtualSource, nTx, nRx);
	}

	std::vector<double> PulseEchoEvent::Transmit::calculateDelays(const Transducer& transducer) const
	{
		std::vector<double> delays;
		const int n = transducer.numElements();
		if (apertureFirst <= apertureLast && (apertureFirst < 0 || apertureLast >= n))
		{
			Log::write(Log::Error, kCategory, kApertureOutsideArray, apertureFirst, apertureLast, n);
			return delays;
		}

		const std::vector<Eigen::Vector3d> positions = transducer.elementPositions();
		const double c = speedOfSound;
		const Eigen::Vector3d& t0 = timeZeroPoint;
		const Eigen::Vector3d& f = waveFiducial;
		const auto delayS = [&](const Eigen::Vector3d& e) -> std::optional<double> {
			switch (eventType)
			{
			case EventType::Focused:
				// The time-zero element is the farthest from the focus; nearer elements wait.
				return (t0 - f).norm() / c - (e - f).norm() / c;
			case EventType::PlaneWave:
				return (e - t0).dot(f) / c;
			case EventType::DivergingWave:
				return (f - e).norm() / c - (f - t0).norm() / c;
			}
			return std::nullopt;  // an unknown kind of wave has no delays
		};
		for (int i = apertureFirst; i <= apertureLast; ++i)
		{
			const std::optional<double> d = delayS(positions[std::size_t(i)]);
			if (!d)
				break;
			delays.push_back(*d);
		}

		bool negative = false;
		bool zero = false;
		for (double& d : delays)
		{
			if (d > -kNegativeDelayNoise && d < 0)
				d = 0;
			negative = negative || d < 0;
			zero = zero || d <= kZeroDelayTolerance;
		}
		if (negative)
			Log::write(Log::Warning, kCategory, kNegativeDelays);
		if (!zero)
			Log::write(Log::Warning, kCategory, kNoZeroDelay);
		return delays;
	}

	bool PulseEchoEvent::Transmit::operator==(const Transmit& other) const
	{
		// waveStart is where the wave was aimed from, not part of what is fired.
		return pulseFrequency == other.pulseFrequency && pulseLength == other.pulseLength &&
		       speedOfSound == other.speedOfSound && apertureFirst == other.apertureFirst &&
		       apertureLast == other.apertureLast && timeZeroPoint == other.timeZeroPoint &&
		       eventType == other.eventType && waveFiducial == other.waveFiducial;
	}

	bool PulseEchoEvent::Receive::operator==(const Receive& other) const
	{
		return apertureFirst == other.apertureFirst && apertureLast == other.apertureLast &&
		       samplingFrequency == other.samplingFrequency && startTime == other.startTime &&
		       endTime == other.endTime && elementToChannelMapping == other.elementToChannelMapping;
	}

	bool PulseEchoEvent::operator==(const PulseEchoEvent& other) const
	{
		return transmit == other.transmit && receive == other.receive;
	}

	void PulseEchoEvent::configuration(Properties* p) const
	{
		if (!p)
			return;
		// Reuse existing blocks so that saving twice into one record does not leave a stale copy
		// that `configure` (which reads the first block) would pick up.
		Properties* tx = p->subProperties(kBlockTransmit, true);
		tx->setParam(kKeyPulseFrequency, transmit.pulseFrequency);
		tx->setParam(kKeyPulseLength, transmit.pulseLength);
		tx->setParam(kKeySpeedOfSound, transmit.speedOfSound);
		tx->setParam(kKeyApertureFirst, int(transmit.apertureFirst));
		tx->setParam(kKeyApertureLast, int(transmit.apertureLast));
		tx->setParam(kKeyEventType, int(transmit.eventType));
		tx->setParam(kKeyTimeZeroPoint, transmit.timeZeroPoint);
		tx->setParam(kKeyWaveFiducial, transmit.waveFiducial);
		tx->setParam(kKeyWaveStart, transmit.waveStart);

		Properties* rx = p->subProperties(kBlockReceive, true);
		rx->setParam(kKeyApertureFirst, int(receive.apertureFirst));
		rx->setParam(kKeyApertureLast, int(receive.apertureLast));
		rx->setParam(kKeySamplingFrequency, receive.samplingFrequency);
		rx->setParam(kKeyStartTime, receive.startTime);
		rx->setParam(kKeyEndTime, receive.endTime);
		rx->setParam(kKeyElementToChannelMapping, std::vector<int>(receive.elementToChannelMapping.begin(),
		                                                           receive.elementToChannelMapping.end()));
	}

	void PulseEchoEvent::configure(const Properties* p)
	{
		if (!p)
			return;
		const Properties* tx = p->subProperties(kBlockTransmit);
		const Properties* rx = p->subProperties(kBlockReceive);
		if (!tx || !rx)
			return;

		// Each key is optional: a missing or unreadable one leaves its field as it is, and so does a
		// value no event can have (logged), which would only turn every delay into NaN or infinity.
		tx->param(kKeyPulseFrequency, transmit.pulseFrequency);
		tx->param(kKeyPulseLength, transmit.pulseLength);
		readPositive(*tx, kKeySpeedOfSound, transmit.speedOfSound);
		tx->param(kKeyApertureFirst, transmit.apertureFirst);
		tx->param(kKeyApertureLast, transmit.apertureLast);
		int eventType = 0;
		if (tx->param(kKeyEventType, eventType))
		{
			if (isKnownEventType(eventType))
				transmit.eventType = EventType(eventType);
			else
				Log::write(Log::Error, kCategory, kUnknownEventType, eventType);
		}
		tx->param(kKeyTimeZeroPoint, transmit.timeZeroPoint);
		tx->param(kKeyWaveFiducial, transmit.waveFiducial);
		tx->param(kKeyWaveStart, transmit.waveStart);

		rx->param(kKeyApertureFirst, receive.apertureFirst);
		rx->param(kKeyApertureLast, receive.apertureLast);
		readPositive(*rx, kKeySamplingFrequency, receive.samplingFrequency);
		rx->param(kKeyStartTime, receive.startTime);
		rx->param(kKeyEndTime, receive.endTime);
		std::vector<int> mapping;
		if (rx->param(kKeyElementToChannelMapping, mapping))
			receive.elementToChannelMapping.assign(mapping.begin(), mapping.end());
	}
}
