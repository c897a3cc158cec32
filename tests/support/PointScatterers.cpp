/*
 * Simulates the channel data that point scatterers would give a frame acquisition. For each event,
 * each receiving element and each scatterer, it computes a round-trip delay: the transmit time
 * from the event's wave model plus the return distance over the speed of sound. A
 * Gaussian-enveloped echo at that delay is added into a zero-filled buffer of doubles. The buffer
 * is then laid out in the requested memory layout, as scaled int16 or float, real or as I/Q pairs.
 * Events are validated before anything is allocated, and `pointScattererSet` wraps the image in a
 * set together with the acquisition and the layout.
 */
#include "support/PointScatterers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velquari::US::Testing
{
	namespace
	{
		constexpr double pi = 3.14159265358979323846;
		/// The envelope is evaluated within this many sigmas of the echo (exp(-18) ~ 1.5e-8 beyond).
		constexpr double envelopeExtent = 6;

		/// Traces of every event before they are laid out: [event][channel][sample][component].
		struct Traces
		{
			int events = 0;
			int channels = 0;
			int samples = 0;
			int components = 1;
			std::vector<double> values;

			std::size_t offset(int event, int channel, int sample) const
			{
				// Example with 3 channels, 4 samples and 2 components: event 1, channel 2, sample
				// 3 is at ((1*3 + 2) * 4 + 3) * 2 = 46.
				return ((std::size_t(event) * channels + channel) * samples + sample) * std::size_t(components);
			}
			double* at(int event, int channel, int sample) { return values.data() + offset(event, channel, sample); }
			const double* at(int event, int channel, int sample) const
			{
				return values.data() + offset(event, channel, sample);
			}
		};

		void checkEvent(const PulseEchoEvent& event, int index, int numElements)
		{
			const PulseEchoEvent::Transmit& t = event.transmit;
			// Written as a negation so that NaN, which fails every comparison, is rejected too.
			if (!(t.pulseFrequency > 0 && t.pulseLength > 0 && t.speedOfSound > 0 && event.receive.samplingFrequency > 0))
				throw std::invalid_argument(fmt::format(
				    "simulatePointScatterers: event {} needs a positive pulse frequency, pulse length, speed of sound "
				    "and sampling frequency",
				    index));
			const PulseEchoEvent::Receive& r = event.receive;
			// An empty aperture (last < first) receives nothing and needs no mapping check.
			const int apertureSize = std::max(0, r.apertureLast - r.apertureFirst + 1);
			// `addEchoes` indexes the mapping from `apertureFirst`, so it must have an entry for
			// every element of the aperture.
			if (apertureSize > 0 && (r.apertureFirst < 0 || r.apertureLast >= numElements ||
			                         int(r.elementToChannelMapping.size()) < apertureSize))
				throw std::invalid_argument(fmt::format(
				    "simulatePointScatterers: event {} receives on elements {} to {} with {} channel entries, on a "
				    "transducer of {} elements",
				    index, r.apertureFirst, r.apertureLast, r.elementToChannelMapping.size(), numElements));
		}

		/// Adds the echoes of every scatterer to the traces of one event.
		void addEchoes(Traces& traces, int eventIndex, const PulseEchoEvent& event,
		               const std::vector<Eigen::Vector3d>& elements, const std::vector<PointScatterer>& scatterers)
		{
			const PulseEchoEvent::Transmit& t = event.transmit;
			const PulseEchoEvent::Receive& r = event.receive;
			const double f0 = t.pulseFrequency;
			const double fs = r.samplingFrequency;
			// Example: pulseLength 2 and f0 = 5e6 give sigma = 1e-7.
			const double sigma = t.pulseLength / (4 * f0);
			for (int n = r.apertureFirst; n <= r.apertureLast; ++n)
			{
				const int channel = r.elementToChannelMapping[std::size_t(n - r.apertureFirst)];
				for (const PointScatterer& scatterer : scatterers)
				{
					// Scatterers are placed in the z = 0 plane; only their x and y are used.
					const Eigen::Vector3d p(scatterer.position.x(), scatterer.position.y(), 0);
					const double tau = transmitTime(t, p) + (p - elements[std::size_t(n)]).norm() / t.speedOfSound;
					const double first = std::ceil((tau - envelopeExtent * sigma - r.startTime) * fs);
					const double last = std::floor((tau + envelopeExtent * sigma - r.startTime) * fs);
					// Clamping to [0, samples] and [-1, samples - 1] makes an echo wholly outside
					// the trace give j0 > j1, so the loop does nothing. Example: 100 samples and
					// an echo at samples 150..170 give j0 = 100 and j1 = 99.
					const int j0 = int(std::clamp(first, 0.0, double(traces.samples)));
					const int j1 = int(std::clamp(last, -1.0, double(traces.samples - 1)));
					for (int j = j0; j <= j1; ++j)
					{
						const double u = r.startTime + j / fs - tau;
						const double envelope = scatterer.amplitude * std::exp(-u * u / (2 * sigma * sigma));
						double* sample = traces.at(eventIndex, channel, j);
						// Real data gets the carrier under the envelope; I/Q data gets the
						// envelope rotated by the phase of the delay, with I += cos and Q -= sin.
						if (traces.components == 1)
							sample[0] += envelope * std::cos(2 * pi * f0 * u);
						else
						{
							sample[0] += envelope * std::cos(2 * pi * f0 * tau);
							sample[1] -= envelope * std::sin(2 * pi * f0 * tau);
						}
					}
				}
			}
		}

		template <class T>
		void layOut(const Traces& traces, const ChannelDataFormat& format, MemImage& image)
		{
			double scale = 1;
			// Scales so that the largest |value| becomes `int16Peak`; all-zero traces keep a scale
			// of 1.
			if constexpr (std::is_same_v<T, std::int16_t>)
			{
				double peak = 0;
				for (double v : traces.values)
					peak = std::max(peak, std::abs(v));
				scale = peak > 0 ? int16Peak / peak : 1;
			}
			// Element strides of the semantic axes, from the memory axis each one lies on.
			const ImageDescriptor& d = image.descriptor();
			// Axis 0 steps over the interleaved components, axis 1 over a row, and axis 2 over a
			// whole slice.
			const std::size_t memoryStrides[3] = {std::size_t(d.channels), std::size_t(d.channels) * d.width,
			                                      std::size_t(d.channels) * d.width * d.height};
			// The layout says which memory axis each of channel, sample and event lies on; this
			// matches the `packVec` order used to size the image.
			const std::size_t channelStride = memoryStrides[format.layout.channelsAxisIndex()];
			const std::size_t sampleStride = memoryStrides[format.layout.fastTimeAxisIndex()];
			const std::size_t eventStride = memoryStrides[format.layout.slowTimeAxisIndex()];
			T* target = static_cast<T*>(image.data());
			for (int e = 0; e < traces.events; ++e)
				for (int c = 0; c < traces.channels; ++c)
					for (int s = 0; s < traces.samples; ++s)
					{
						const double* sample = traces.at(e, c, s);
						T* pixel = target + e * eventStride + c * channelStride + s * sampleStride;
						for (int k = 0; k < traces.components; ++k)
							// std::round: half away from zero.
							pixel[k] = T(std::is_same_v<T, std::int16_t> ? std::round(sample[k] * scale) : sample[k]);
					}
		}
	}

	double transmitTime(const PulseEchoEvent::Transmit& transmit, const Eigen::Vector3d& point)
	{
		const Eigen::Vector3d& a = transmit.timeZeroPoint;
		const Eigen::Vector3d& f = transmit.waveFiducial;
		const Eigen::Vector3d& b = transmit.waveStart;
		double distance = 0;
		// An event type not listed leaves the distance, and so the time, at 0.
		switch (transmit.eventType)
		{
			case EventType::Focused:
			{
				// The sign of `side` tells whether the point lies past the focus, seen from
				// `waveStart`. Example: a at 0, f at z = 0.03 and b = a: a point at z = 0.04 gives
				// 0.03 + 0.01, and one at z = 0.02 gives 0.03 - 0.01.
				const double side = (point - f).dot(f - b);
				distance = side > 0 ? (a - f).norm() + (point - f).norm() : (a - f).norm() - (point - f).norm();
				break;
			}
			// The projection of the point on `waveFiducial`, measured from the time-zero point.
			case EventType::PlaneWave: distance = (point - a).dot(f); break;
			// The distance from the virtual source, less that of the time-zero point, so the time
			// is 0 at `timeZeroPoint`.
			case EventType::DivergingWave: distance = (point - f).norm() - (a - f).norm(); break;
		}
		return distance / transmit.speedOfSound;
	}

	int sampleCount(const FrameAcquisition& acquisition)
	{
		int count = 0;
		for (const PulseEchoEvent& event : acquisition.events())
		{
			const double span = (event.receive.endTime - event.receive.startTime) * event.receive.samplingFrequency;
			const double nearest = std::round(span);
			// Spans within a relative 1e-9 of a whole number count as that number, so rounding
			// noise does not add a sample. Example: 100.0000000001 gives 100 and a count of 101,
			// while 100.3 gives 101 and a count of 102; the +1 counts both ends. The count is the
			// maximum over all events.
			const double whole = std::abs(span - nearest) <= 1e-9 * std::max(1.0, std::abs(span)) ? nearest : std::ceil(span);
			count = std::max(count, int(whole) + 1);
		}
		return count;
	}

	int channelCount(const FrameAcquisition& acquisition)
	{
		int count = 0;
		for (const PulseEchoEvent& event : acquisition.events())
			for (std::int32_t channel : event.receive.elementToChannelMapping)
				count = std::max(count, channel + 1);
		return count;
	}

	std::unique_ptr<MemImage> simulatePointScatterers(const FrameAcquisition& acquisition,
	                                                  const std::vector<PointScatterer>& scatterers,
	                                                  const ChannelDataFormat& format)
	{
		if (format.pixelType != PixelType::Int16 && format.pixelType != PixelType::Float)
			throw std::invalid_argument(
			    fmt::format("simulatePointScatterers: pixel type {} is neither int16 nor float", format.pixelType));
		const std::vector<PulseEchoEvent>& events = acquisition.events();
		const std::vector<Eigen::Vector3d> elements = acquisition.transducer().elementPositions();
		// Every event is checked before the buffer is allocated, so a bad event throws without
		// doing any work.
		for (std::size_t e = 0; e < events.size(); ++e)
			checkEvent(events[e], int(e), int(elements.size()));
		// `checkEvent` checks only how many mapping entries there are; this rejects negative ones
		// anywhere in the mapping.
		for (const PulseEchoEvent& event : events)
			for (std::int32_t channel : event.receive.elementToChannelMapping)
				if (channel < 0)
					throw std::invalid_argument("simulatePointScatterers: negative receive channel");

		Traces traces;
		traces.events = int(events.size());
		traces.channels = channelCount(acquisition);
		traces.samples = sampleCount(acquisition);
		traces.components = format.iq ? 2 : 1;
		// Zero-filled, since echoes are added with +=, and overlapping echoes sum.
		traces.values.assign(std::size_t(traces.events) * traces.channels * traces.samples * traces.components, 0.0);
#pragma omp parallel for schedule(dynamic)
		// Each event writes only its own block of `values`, so no two threads touch the same
		// sample; dynamic scheduling hands out events one by one as threads free up.
		for (int e = 0; e < traces.events; ++e)
			addEchoes(traces, e, events[std::size_t(e)], elements, scatterers);

		// Orders (channels, samples, events) into the layout's width, height and slices; the
		// components become the image's channels.
		const Eigen::Vector3i extents = format.layout.packVec(traces.channels, traces.samples, traces.events);
		auto image = MemImage::create(
		    ImageDescriptor(format.pixelType, extents[0], extents[1], extents[2], traces.components));
		if (format.pixelType == PixelType::Int16)
			layOut<std::int16_t>(traces, format, *image);
		else
			layOut<float>(traces, format, *image);
		return image;
	}

	std::unique_ptr<SharedImageSet> pointScattererSet(const FrameAcquisition& acquisition,
	                                                  const std::vector<PointScatterer>& scatterers,
	                                                  const ChannelDataFormat& format)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setKind(2);
		set->setModality(4);
		set->setName("Point scatterers");
		set->add(std::make_shared<SharedImage>(simulatePointScatterers(acquisition, scatterers, format)));
		// The acquisition and the layout go with the image as components of the set.
		set->components().add(acquisition.cloneDerived());
		set->components().add(format.layout.cloneDerived());
		return set;
	}
}
