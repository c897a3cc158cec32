/*
 * Computes a delay-and-sum image on the CPU in 32-bit float. referenceDas builds one Reference
 * from the request. The Reference caches the element positions as float points and unpacks
 * channel, sample and event counts through the layout, then asks pixel() for every output position
 * in z, y, x order. pixel chooses the event or events from workmode and calls event(). event picks
 * an aperture around the nearest element, adds transmit and receive delays, interpolates the
 * channel data linearly, rotates IQ data by the carrier phase and applies the apodization weight.
 * The Reference keeps a reference to the request, so the request must outlive it.
 */
#include "DasReference.h"

#include <velquari/Lib/PixelType.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>

namespace Velquari::US::Testing
{
	namespace
	{
		using Complex = std::complex<float>;
		using Point = std::array<float, 3>;

		const float nanf = std::numeric_limits<float>::quiet_NaN();
		const float pif = float(3.14159265358979323846);

		float distance(const Point& a, const Point& b)
		{
			const float dx = a[0] - b[0];
			const float dy = a[1] - b[1];
			const float dz = a[2] - b[2];
			return std::sqrt(dx * dx + dy * dy + dz * dz);
		}

		float dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
		Point minus(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

		Point toFloat(const Eigen::Vector3d& v) { return {float(v.x()), float(v.y()), float(v.z())}; }

		bool hasNaN(const Complex& c) { return std::isnan(c.real()) || std::isnan(c.imag()); }

		class Reference
		{
		public:
			explicit Reference(const DasRequest& r) : m_r(r)
			{
				for (const Eigen::Vector3d& e : r.acquisition->transducer().elementPositions())
					m_elements.push_back(toFloat(e));
				const Eigen::Vector3i d = r.channelData->descriptor().dimensions();
				// The layout decides which image axis holds channels, samples and events;
				// unpackVec returns them in that order.
				std::tie(m_channels, m_samples, m_events) = r.layout.unpackVec(d);
				m_components = r.channelData->descriptor().channels;
			}

			/// The complex sample (imaginary part 0 for RF) of channel `c`, sample `s`, event `e`.
			Complex sample(int c, int s, int e) const
			{
				const Eigen::Vector3i p = m_r.layout.packVec(c, s, e);
				const ImageDescriptor& d = m_r.channelData->descriptor();
				// Components are interleaved per element, so the element index is scaled by the
				// component count to reach the first float.
				const std::size_t index = d.index(p[0], p[1], p[2]) * std::size_t(m_components);
				float v[2] = {0, 0};
				// With one component (RF), v[1] stays 0.
				for (int k = 0; k < m_components; ++k)
					v[k] = d.pixelType == PixelType::Int16
					           ? float(static_cast<const TypedImage<std::int16_t>&>(*m_r.channelData).pointer()[index + k])
					           : static_cast<const TypedImage<float>&>(*m_r.channelData).pointer()[index + k];
				return {v[0], v[1]};
			}

			float weight(int k, int n) const
			{
				switch (m_r.beamformerType)
				{
					// A Hamming-shaped window over the aperture: k = 0 gives 0.08, and k = n/2
					// gives 1.
					case 1: return 0.54f - 0.46f * std::cos((1.0f / float(n)) * (float(k) * 2.0f * pif));
					case 2:
					{
						// tau is n/4, so only the outer quarters taper. For n = 8: k = 0 gives 0,
						// k = 1 gives 0.5, k = 2..6 give 1, and k = 7 gives 0.5.
						const float tau = float(n) * 0.5f * 0.5f;
						if (float(k) < tau)
							return 0.5f * (1.0f - std::cos(pif * float(k) / tau));
						if (float(k) <= float(n) - tau)
							return 1.0f;
						return 0.5f * (1.0f - std::cos(pif * float(n - k) / tau));
					}
					default: return 1.0f;
				}
			}

			/// One event's sum at point p, or NaN.
			Complex event(int e, const Point& p) const
			{
				const PulseEchoEvent& ev = m_r.acquisition->events()[std::size_t(e)];
				const int first = ev.receive.apertureFirst;
				const int last = ev.receive.apertureLast;
				// An empty aperture or a NaN x or y yields NaN. z is always 0, because position()
				// fills in only x and y.
				if (last < first || std::isnan(p[0]) || std::isnan(p[1]))
					return {nanf, nanf};

				// The strict < keeps the lower element index when two distances tie.
				int nearest = first;
				float nearestDistance = distance(p, m_elements[std::size_t(first)]);
				for (int n = first + 1; n <= last; ++n)
					if (distance(p, m_elements[std::size_t(n)]) < nearestDistance)
					{
						nearest = n;
						nearestDistance = distance(p, m_elements[std::size_t(n)]);
					}
				// The aperture width is the distance to the nearest element over the f-number,
				// counted in pitches. Example: distance 10, f-number 1, pitch 0.5 give width 20,
				// so nearest-10..nearest+10, clipped to the receive aperture. A NaN ratio gives
				// width 0, leaving only the nearest element.
				const float ratio = nearestDistance / m_r.fNumber / float(m_r.acquisition->transducer().pitch());
				const int width = std::isnan(ratio) ? 0 : int(std::round(ratio));
				const int start = std::max(nearest - width / 2, first);
				const int end = std::min(nearest + width / 2, last);
				if (end < start)
					return {nanf, nanf};
				const int size = end - start + 1;
				// Types 3, 4 and 5 return the aperture's size, first or last element as the real
				// part instead of a beamformed sum.
				if (m_r.beamformerType == 3)
					return {float(size), 0};
				if (m_r.beamformerType == 4)
					return {float(start), 0};
				if (m_r.beamformerType == 5)
					return {float(end), 0};

				const float c = float(ev.transmit.speedOfSound);
				const Point A = toFloat(ev.transmit.timeZeroPoint);
				const Point F = toFloat(ev.transmit.waveFiducial);
				const Point B = toFloat(ev.transmit.waveStart);
				float tx = nanf;
				// Focused: beyond the focus along the direction F - B the time grows with distance
				// from F, and before it shrinks. Plane wave: p - A is projected on F. Diverging:
				// p's distance to F minus A's distance to F. Any other event type leaves tx NaN,
				// so every u fails the range check and the event returns NaN.
				switch (ev.transmit.eventType)
				{
					case EventType::Focused:
						tx = dot(minus(p, F), minus(F, B)) > 0 ? distance(A, F) + distance(p, F)
						                                       : distance(A, F) - distance(p, F);
						break;
					case EventType::PlaneWave: tx = dot(minus(p, A), F); break;
					case EventType::DivergingWave: tx = distance(p, F) - distance(A, F); break;
				}
				const float txTime = tx / c;
				const float fs = float(ev.receive.samplingFrequency);
				const float t0 = float(ev.receive.startTime);
				const float f0 = float(ev.transmit.pulseFrequency);

				Complex sum(0, 0);
				int count = 0;
				for (int n = start; n <= end; ++n)
				{
					const float t = txTime + distance(p, m_elements[std::size_t(n)]) / c;
					// u is the fractional sample index. It must stay below samples - 1 so that
					// sample i + 1 exists.
					const float u = fs * (t - t0);
					if (!(u >= 0 && u < float(m_samples - 1)))
						continue;
					// The mapping is indexed from the aperture's first element, not from element
					// 0.
					const int channel = ev.receive.elementToChannelMapping[std::size_t(n - first)];
					const int i = int(u);
					const float a = u - float(i);
					Complex value = (1.0f - a) * sample(channel, i, e) + a * sample(channel, i + 1, e);
					if (m_components == 2)
					{
						// phi = 2 pi f0 (t - t0) rotates the IQ sample back by the carrier phase
						// at its delay.
						const float phi = (t - t0) * ((f0 + f0) * pif);
						value = value * Complex(std::cos(phi), std::sin(phi));
					}
					if (hasNaN(value))
						continue;
					// The weight position is counted from the clipped start over the clipped size,
					// so the window always spans the actual aperture.
					sum += weight(n - start, size) * value;
					++count;
				}
				return count > 0 ? sum : Complex(nanf, nanf);
			}

			Point position(int x, int y, int e) const
			{
				const auto& map = static_cast<const TypedImage<float>&>(*m_r.map);
				// A map with one slice serves every event; otherwise slice e holds event e's
				// positions.
				const int z = map.descriptor().slices > 1 ? e : 0;
				return {map.at(x, y, z, 0), map.at(x, y, z, 1), 0.0f};
			}

			/// The pixel's value, or nothing when its event does not exist.
			std::optional<Complex> pixel(int x, int y, int z) const
			{
				if (m_r.workmode == 1)
				{
					// Without events the pixel is left unwritten; with events that all give NaN it
					// becomes NaN.
					if (m_events == 0)
						return std::nullopt;
					Complex sum(0, 0);
					bool any = false;
					for (int e = 0; e < m_events; ++e)
					{
						const Complex v = event(e, position(x, y, e));
						if (!hasNaN(v))
						{
							sum += v;
							any = true;
						}
					}
					return any ? sum : Complex(nanf, nanf);
				}
				// Any workmode other than 0 and 1 takes the event from z.
				const int e = m_r.workmode == 0 ? x : z;
				if (e >= m_events)
					return std::nullopt;
				return event(e, position(x, y, e));
			}

			int components() const { return m_components; }

		private:
			const DasRequest& m_r;
			std::vector<Point> m_elements;
			int m_channels = 0, m_samples = 0, m_events = 0, m_components = 1;
		};
	}

	std::vector<float> referenceDas(const DasRequest& request, float unwritten)
	{
		const Reference reference(request);
		std::vector<float> out;
		for (int z = 0; z < request.slices; ++z)
			for (int y = 0; y < request.height; ++y)
				for (int x = 0; x < request.width; ++x)
				{
					const std::optional<Complex> v = reference.pixel(x, y, z);
					// Scaling multiplies both parts; an unwritten pixel puts `unwritten` in both
					// parts.
					const Complex scaled = v ? *v * request.scaling : Complex(unwritten, unwritten);
					out.push_back(scaled.real());
					if (reference.components() == 2)
						out.push_back(scaled.imag());
				}
		return out;
	}

	float referenceInt16(float value)
	{
		if (std::isnan(value))
			return -32768;
		// Clamping at -32767 leaves -32768 for NaN alone. std::round rounds 2.5 to 3 and -2.5 to
		// -3.
		return std::clamp(std::round(value), -32767.0f, 32767.0f);
	}
}
