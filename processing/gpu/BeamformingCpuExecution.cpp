// The CPU execution of the beamforming kernel. Every float operation that reaches an output is the
// one the per-pixel body performs, in the same order, lane by lane: SIMD lanes only change how
// many pixels one instruction serves. The build turns off the fusing of multiplies and adds, so
// that neither side is contracted differently. What depends on the pixel's position but not on
// the event (nearest element, receive aperture, receive delays) is computed once per tile and
// receive-element key; the element loop runs over the union of the lanes' apertures with a mask
// and no branch on it. Compounded events go over four neighbouring columns in turn, which read
// mostly the same samples.
#include "processing/gpu/BeamformingCpuExecution.h"

#if VELQUARI_CUDA_CPU
#include "processing/gpu/BeamformingBody.h"
#include "processing/gpu/CpuLanes.h"
#include "processing/gpu/StraightArray.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		namespace Body = BeamformingBody;

		using namespace CpuLanes;

		/// Real or complex values of eight pixels (`im` unused for real samples).
		struct Lanes
		{
			FloatV re;
			FloatV im;
		};

		/// The samples i and i + 1 of one trace for the lanes in `mask`, as floats; `offsets` are the
		/// byte offsets of sample i from `trace`, `stride` the bytes from one sample to the next.
		/// Gathers move 32-bit words: a 16-bit sample comes with its neighbouring two bytes, the
		/// word starting at sample i or ending at sample i + 1, which lies inside the buffer (sample
		/// i + 1 follows sample i).
		template <class Sample>
		inline void loadPair(const char* trace, IntV offsets, int stride, IntV mask, Lanes& s0, Lanes& s1)
		{
			if constexpr (std::is_same_v<Sample, float>)
			{
				s0.re = floatsOf(gatherWords(trace, offsets, mask));
				s1.re = floatsOf(gatherWords(trace + stride, offsets, mask));
			}
			else if constexpr (std::is_same_v<Sample, short>)
			{
#ifndef __AVX2__
				// Lane by lane, reading the two samples only.
				for (int l = 0; l < kLanes; ++l)
					if (mask[l])
					{
						short first, second;
						std::memcpy(&first, trace + offsets[l], sizeof first);
						std::memcpy(&second, trace + offsets[l] + stride, sizeof second);
						s0.re[l] = float(first);
						s1.re[l] = float(second);
					}
				return;
#endif
				if (stride == int(sizeof(short)))
				{
					const IntV both = gatherWords(trace, offsets, mask);
					s0.re = lowShorts(both);
					s1.re = highShorts(both);
				}
				else
				{
					s0.re = lowShorts(gatherWords(trace, offsets, mask));
					s1.re = highShorts(gatherWords(trace + stride - int(sizeof(short)), offsets, mask));
				}
			}
			else if constexpr (std::is_same_v<Sample, float2>)
			{
				s0.re = floatsOf(gatherWords(trace, offsets, mask));
				s0.im = floatsOf(gatherWords(trace + sizeof(float), offsets, mask));
				s1.re = floatsOf(gatherWords(trace + stride, offsets, mask));
				s1.im = floatsOf(gatherWords(trace + stride + sizeof(float), offsets, mask));
			}
			else
			{
				static_assert(std::is_same_v<Sample, short2>, "samples are short, float, short2 or float2");
				const IntV first = gatherWords(trace, offsets, mask);
				const IntV second = gatherWords(trace + stride, offsets, mask);
				s0.re = lowShorts(first);
				s0.im = highShorts(first);
				s1.re = lowShorts(second);
				s1.im = highShorts(second);
			}
		}

		/// Byte step along image axis `axis` of a linear buffer.
		std::int64_t strideOf(const CUDA::KernelBuffer& b, int axis) { return Body::axisStride(b, axis); }

		/// log2 of `stride` when it is a power of two, else -1.
		int shiftOf(std::int64_t stride)
		{
			for (int shift = 0; shift < 31; ++shift)
				if (stride == std::int64_t(1) << shift)
					return shift;
			return -1;
		}

		const char* basePointer(const CUDA::KernelBuffer& b)
		{
			return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(b.devicePointer));
		}

		/// Apodisation weights of the windowed types for apertures of up to kTabulated elements, row
		/// n - 1 at n (n - 1) / 2: the body's own `weight(k)`, evaluated once per process.
		constexpr int kTabulated = 256;

		template <class Apodization>
		const std::vector<float>& weightTable()
		{
			static const std::vector<float> table = [] {
				std::vector<float> t;
				t.reserve(std::size_t(kTabulated) * (kTabulated + 1) / 2);
				for (int n = 1; n <= kTabulated; ++n)
				{
					const Apodization window(n);
					for (int k = 0; k < n; ++k)
						t.push_back(window.weight(k));
				}
				return t;
			}();
			return table;
		}

		/// What one call shares between tiles: the arguments unpacked, with the strides of the buffers.
		struct Launch
		{
			const BeamformingKernelArguments& a;
			const char* channelData;
			std::int64_t channelStride, sampleStride, eventStride;
			int sampleCount, channelCount, eventCount;
			float sampleLimit;
			int sampleShift;  ///< log2 of the sample stride when it is a power of two, else -1
			const char* map;
			const char* channelMap;
			StraightArray line;
		};

		/// Geometry of the pixels of one tile for one receive-element key: the aperture of every lane
		/// (empty: end < start) and the receive delays of the elements of their union.
		struct Geometry
		{
			bool used = false;
			int first = 0, last = -1;
			std::uint32_t speedOfSoundBits = 0;
			IntV positionX{}, positionY{};  ///< bits of the positions it was computed for
			FloatV x{}, y{};
			IntV start{}, end{};
			int lo = 0, hi = -1;  ///< the union of the lanes' apertures
			int largest = 0;      ///< the largest of them
			std::vector<FloatV> delays;   ///< [n - lo], s; NaN in lanes whose aperture does not hold n
			std::vector<FloatV> squares;  ///< [n - first], mm^2, during the search
		};

		/// Scratch of one thread.
		struct Scratch
		{
			static constexpr int kSlots = 4;
			std::array<Geometry, kSlots> slots;
			int nextSlot = 0;
		};

		std::uint32_t bitsOfFloat(float v)
		{
			std::uint32_t bits;
			std::memcpy(&bits, &v, sizeof bits);
			return bits;
		}

		/// Resizes `v` to `size`, with room for every element of the array at the first time, so that
		/// the vector grows once per thread and call rather than tile by tile.
		void sizeFor(std::vector<FloatV>& v, int elements, int size)
		{
			if (v.capacity() < std::size_t(elements))
				v.reserve(std::size_t(elements));
			v.resize(std::size_t(size));
		}

		/// Lanes that hold an infinity or NaN.
		IntV notFinite(FloatV v)
		{
			const IntV exponent = splatInt(0x7f800000);
			return (bitsOf(v) & exponent) == exponent;
		}

		/// The geometry of `event` at positions (x, y): the body's nearest element (found from the
		/// pixel's x on a straight array, else by the body's pass over every element with the same
		/// comparisons per lane), then its aperture rule and receive delays.
		void computeGeometry(const Launch& L, const EventInfo& event, FloatV x, FloatV y, IntV noPosition, Geometry& g)
		{
			const BeamformingKernelArguments& a = L.a;
			g.used = true;
			g.first = event.receiveApertureFirst;
			g.last = event.receiveApertureLast;
			g.speedOfSoundBits = bitsOfFloat(event.speedOfSound);
			g.positionX = bitsOf(x);
			g.positionY = bitsOf(y);
			g.x = x;
			g.y = y;
			g.start = splatInt(0);
			g.end = splatInt(-1);
			g.lo = 0;
			g.hi = -1;
			g.largest = 0;
			const int first = g.first, last = g.last;
			if (last < first || first < 0 || last >= a.numElements || !anyLane(~noPosition))
				return;

			const auto squaredTo = [&](int n) {
				const float3& e = a.elementPositions[n];
				const FloatV dx = x - e.x;
				const FloatV dy = y - e.y;
				const float dz = 0.0f - e.z;
				return (dx * dx + dy * dy) + dz * dz;
			};
			IntV best;
			FloatV distance;
			// The search along a straight array needs finite positions (lanes without one take 0).
			const bool onLine = L.line.straight() && !anyLane(~noPosition & (notFinite(x) | notFinite(y)));
			if (onLine)
			{
				const FloatV zero = splat(0.0f);
				L.line.nearest(noPosition ? zero : x, noPosition ? zero : y, first, last, best, distance);
			}
			else
			{
				// Every element, with the per-pixel search's comparisons per lane; the squares are kept for
				// the delays.
				sizeFor(g.squares, a.numElements, last - first + 1);
				FloatV bestSquared = squaredTo(first);
				g.squares[0] = bestSquared;
				best = splatInt(first);
				FloatV clearlyBelow = bestSquared >= Body::kSafeSquare ? bestSquared * Body::kClearlySmaller : splat(0.0f);
				for (int n = first + 1; n <= last; ++n)
				{
					const FloatV squared = squaredTo(n);
					g.squares[std::size_t(n - first)] = squared;
					const IntV smaller = squared < bestSquared;
					if (!anyLane(smaller))
						continue;
					IntV take = smaller & (squared < clearlyBelow);
					const IntV unsure = smaller & ~take;
					if (anyLane(unsure))
						take |= unsure & (sqrtLanes(squared) < sqrtLanes(bestSquared));
					best = take ? splatInt(n) : best;
					bestSquared = smaller ? squared : bestSquared;
					clearlyBelow = smaller ? (squared >= Body::kSafeSquare ? squared * Body::kClearlySmaller : splat(0.0f))
					                       : clearlyBelow;
				}
				distance = sqrtLanes(bestSquared);
			}

			// The body's aperture rule (BeamformingBody::receiveAperture) in every lane.
			const IntV width = roundToIntLanes((distance / a.fNumber) / a.elementPitch);
			const IntV half = (width - (width >> 31)) >> 1;  // width / 2, truncated toward zero
			const IntV start = best - half, end = best + half;
			g.start = noPosition ? splatInt(0) : (start > first ? start : splatInt(first));
			g.end = noPosition ? splatInt(-1) : (end < last ? end : splatInt(last));
			const IntV counted = g.end >= g.start;
			const IntV starts = counted ? g.start : splatInt(std::numeric_limits<int>::max());
			const IntV ends = counted ? g.end : splatInt(std::numeric_limits<int>::min());
			const IntV sizes = counted ? g.end - g.start + 1 : splatInt(0);
			int lo = starts[0], hi = ends[0], largest = sizes[0];
			for (int l = 1; l < kLanes; ++l)
			{
				lo = std::min(lo, int(starts[l]));
				hi = std::max(hi, int(ends[l]));
				largest = std::max(largest, int(sizes[l]));
			}
			if (hi < lo)
				return;
			g.lo = lo;
			g.hi = hi;
			g.largest = largest;
			sizeFor(g.delays, a.numElements, hi - lo + 1);
			const FloatV speedOfSound = splat(event.speedOfSound);
			// A NaN delay gives a NaN sample position, which takes no sample: the sum needs no test of
			// the aperture.
			const FloatV nan = splat(Body::quietNaN());
			const auto keep = [&](int n, FloatV delay) {
				const IntV inside = (splatInt(n) >= g.start) & (splatInt(n) <= g.end) & ~noPosition;
				g.delays[std::size_t(n - lo)] = inside ? delay : nan;
			};
			if (onLine)
			{
				// Every element has the line's y and z: their terms are the same for all.
				const FloatV dy = y - a.elementPositions[lo].y;
				const float dz = 0.0f - a.elementPositions[lo].z;
				const FloatV dyy = dy * dy;
				const float dzz = dz * dz;
				for (int n = lo; n <= hi; ++n)
				{
					const FloatV dx = x - a.elementPositions[n].x;
					keep(n, sqrtLanes((dx * dx + dyy) + dzz) / speedOfSound);
				}
			}
			else
				for (int n = lo; n <= hi; ++n)
					keep(n, sqrtLanes(g.squares[std::size_t(n - first)]) / speedOfSound);
		}

		/// Transmit time (s) of `event` to the lanes' positions, as the body computes it.
		FloatV transmitTime(const EventInfo& event, FloatV x, FloatV y)
		{
			const float3 A = event.timeZeroPoint, F = event.waveFiducial, B = event.waveStart;
			FloatV distance;
			switch (event.eventType)
			{
				case 0:
				{
					const FloatV tx = x - F.x, ty = y - F.y;
					const float tz = 0.0f - F.z;
					const float3 axis = Body::difference(F, B);
					const FloatV side = (tx * axis.x + ty * axis.y) + tz * axis.z;
					const float focusDistance = Body::distanceMm(A, F);
					const FloatV pointDistance = sqrtLanes((tx * tx + ty * ty) + tz * tz);
					distance = side > 0.0f ? focusDistance + pointDistance : focusDistance - pointDistance;
					break;
				}
				case 1: distance = ((x - A.x) * F.x + (y - A.y) * F.y) + (0.0f - A.z) * F.z; break;
				case 2:
				{
					const FloatV dx = x - F.x, dy = y - F.y;
					const float dz = 0.0f - F.z;
					distance = sqrtLanes((dx * dx + dy * dy) + dz * dz) - Body::distanceMm(A, F);
					break;
				}
				default: distance = splat(Body::quietNaN()); break;
			}
			return distance / event.speedOfSound;
		}

		/// One event's values at the tile's lanes (NaN where it has none), from the shared geometry.
		/// `noPosition`: lanes without a position for this event.
		template <class Sample, class Apodization>
		Lanes eventValues(const Launch& L, int e, const Geometry& g, IntV noPosition)
		{
			using Traits = Body::SampleTraits<Sample>;
			const EventInfo& event = L.a.events[e];
			const IntV empty = (g.end < g.start) | noPosition;
			const FloatV nan = splat(Body::quietNaN());
			Lanes result{nan, nan};
			if constexpr (Apodization::kDebug)
			{
				for (int l = 0; l < kLanes; ++l)
					if (!empty[l])
						result.re[l] = Apodization::value(Body::Aperture{g.start[l], g.end[l]});
				result.im = empty ? nan : splat(0.0f);
				return result;
			}
			else
			{
				// The elements of the geometry's lanes: lanes this event has no position for take no sample.
				if (!anyLane(~empty))
					return result;
				const int lo = g.lo, hi = g.hi, largest = g.largest;

				const FloatV time0 = transmitTime(event, g.x, g.y);
				const float startTime = event.startTime;
				const float samplingFrequency = event.samplingFrequency;
				const float carrierRate = (event.pulseFrequency + event.pulseFrequency) * Body::kPi;
				const char* traces = L.channelData + e * L.eventStride;
				const char* channelRow = L.channelMap + CUDA::elementOffset(L.a.channelMap, 0, e, 0);
				const int channelStep = L.a.channelMap.bytesPerElement;
				const int sampleStride = int(L.sampleStride);
				const IntV start = g.start, end = g.end;
				const IntV size = end - start + 1;
				constexpr bool kWeighted = !std::is_same_v<Apodization, Body::UnweightedDas>;
				const float* weights = nullptr;
				if constexpr (kWeighted)
					weights = weightTable<Apodization>().data();
				const IntV rowOffsets = (size - 1) * size / 2;
				const bool tabulated = largest <= kTabulated;

				Lanes sum{splat(0.0f), splat(0.0f)};
				IntV any{};
				// Lanes outside an element's aperture have a NaN delay, which fails the sample range.
				const IntV hasPosition = ~noPosition;
				for (int n = lo; n <= hi; ++n)
				{
					std::int32_t channel;
					std::memcpy(&channel, channelRow + std::int64_t(n) * channelStep, sizeof channel);
					if (unsigned(channel) >= unsigned(L.channelCount))
						continue;
					const FloatV time = time0 + g.delays[std::size_t(n - g.lo)];
					const FloatV u = samplingFrequency * (time - startTime);
					const IntV valid = hasPosition & (u >= 0.0f) & (u < L.sampleLimit);
					const IntV index = __builtin_convertvector(floatsOf(valid & bitsOf(u)), IntV);
					const FloatV fraction = u - __builtin_convertvector(index, FloatV);
					const char* trace = traces + std::int64_t(channel) * L.channelStride;
					const IntV offsets = L.sampleShift >= 0 ? index << L.sampleShift : index * sampleStride;
					Lanes s0{}, s1{};
					loadPair<Sample>(trace, offsets, sampleStride, valid, s0, s1);
					const FloatV keep = 1.0f - fraction;
					Lanes value;
					value.re = keep * s0.re + fraction * s1.re;
					IntV ok = valid & ~isNaNLanes(value.re);
					if constexpr (Traits::kComplex)
					{
						value.im = keep * s0.im + fraction * s1.im;
						const FloatV phase = (time - startTime) * carrierRate;
						for (int l = 0; l < kLanes; ++l)
							if (valid[l])
							{
								const float2 turned = Traits::demodulate(make_float2(value.re[l], value.im[l]), phase[l]);
								value.re[l] = turned.x;
								value.im[l] = turned.y;
							}
						ok = valid & ~isNaNLanes(value.re) & ~isNaNLanes(value.im);
					}
					if constexpr (kWeighted)
					{
						const IntV k = n - start;
						FloatV w;
						if (tabulated)
							w = floatsOf(gatherWords(reinterpret_cast<const char*>(weights), (rowOffsets + k) * 4, ok));
						else
							for (int l = 0; l < kLanes; ++l)
								w[l] = ok[l] ? Apodization(size[l]).weight(k[l]) : 0.0f;
						value.re = w * value.re;
						if constexpr (Traits::kComplex)
							value.im = w * value.im;
					}
					sum.re = ok ? sum.re + value.re : sum.re;
					if constexpr (Traits::kComplex)
						sum.im = ok ? sum.im + value.im : sum.im;
					any |= ok;
				}
				const IntV none = ~any;
				result.re = none ? nan : sum.re;
				result.im = none ? nan : sum.im;
				return result;
			}
		}

		/// The lanes' positions in map slice `slice` (NaN for lanes outside the image).
		void positions(const Launch& L, int x, int y0, int slice, int lanes, FloatV& px, FloatV& py)
		{
			px = py = splat(Body::quietNaN());
			for (int l = 0; l < lanes; ++l)
			{
				float2 m;
				std::memcpy(&m, L.map + CUDA::elementOffset(L.a.samplingMap, x, y0 + l, slice), sizeof m);
				px[l] = m.x;
				py[l] = m.y;
			}
		}

		/// The geometry for `event` at the lanes' positions (px, py): a slot computed for the same
		/// receive elements and speed of sound at the same positions where this event has one, else
		/// a new one, computed at `preferred` positions when they agree with (px, py) there.
		const Geometry& geometryFor(const Launch& L, Scratch& s, const EventInfo& event, FloatV px, FloatV py,
		                            IntV noPosition, FloatV preferredX, FloatV preferredY)
		{
			const std::uint32_t speedBits = bitsOfFloat(event.speedOfSound);
			const IntV bx = bitsOf(px), by = bitsOf(py);
			for (const Geometry& g : s.slots)
				if (g.used && g.first == event.receiveApertureFirst && g.last == event.receiveApertureLast &&
				    g.speedOfSoundBits == speedBits &&
				    !anyLane(~noPosition & ((g.positionX != bx) | (g.positionY != by))))
					return g;
			Geometry& g = s.slots[std::size_t(s.nextSlot)];
			s.nextSlot = (s.nextSlot + 1) % Scratch::kSlots;
			const bool agree = !anyLane(~noPosition & ((bitsOf(preferredX) != bx) | (bitsOf(preferredY) != by)));
			if (agree)
				computeGeometry(L, event, preferredX, preferredY, isNaNLanes(preferredX) | isNaNLanes(preferredY), g);
			else
				computeGeometry(L, event, px, py, noPosition, g);
			return g;
		}

		/// Eight pixels of a column (a tile): their positions, the geometry they keep and their sum
		/// over the events.
		template <class Sample, class Apodization>
		class Tile
		{
		public:
			using Traits = Body::SampleTraits<Sample>;

			/// Starts the tile at column x, rows y0 .. y0 + 7 and slice z of the output, for events
			/// firstEvent .. endEvent - 1, with the geometry slots of `s`.
			void begin(const Launch& L, Scratch& s, int x, int y0, int z, int firstEvent, int endEvent)
			{
				m_launch = &L;
				m_scratch = &s;
				m_x = x;
				m_y0 = y0;
				m_z = z;
				m_lanes = std::min(kLanes, L.a.output.dimY - y0);
				m_perEventMap = L.a.samplingMap.dimZ > 1;
				m_outside = splatInt(m_lanes) <= IntV{0, 1, 2, 3, 4, 5, 6, 7};
				m_total = Lanes{splat(0.0f), splat(0.0f)};
				m_any = splatInt(0);
				for (Geometry& g : s.slots)
					g.used = false;
				positions(L, x, y0, m_perEventMap ? firstEvent : 0, m_lanes, m_preferredX, m_preferredY);
				if (m_perEventMap && endEvent - firstEvent > 1)
				{
					// Slices of a map for events of one frame give a pixel one position or none (NaN); share
					// the geometry of the first position found.
					IntV missing = (isNaNLanes(m_preferredX) | isNaNLanes(m_preferredY)) & ~m_outside;
					for (int e = firstEvent + 1; e < endEvent && anyLane(missing); ++e)
					{
						FloatV px, py;
						positions(L, x, y0, e, m_lanes, px, py);
						const IntV found = missing & ~isNaNLanes(px) & ~isNaNLanes(py);
						m_preferredX = found ? px : m_preferredX;
						m_preferredY = found ? py : m_preferredY;
						missing &= ~found;
					}
				}
			}

			/// Event e's values at the tile's pixels (NaN where it has none).
			Lanes valuesOf(int e) const
			{
				FloatV px = m_preferredX, py = m_preferredY;
				if (m_perEventMap)
					positions(*m_launch, m_x, m_y0, e, m_lanes, px, py);
				const IntV noPosition = isNaNLanes(px) | isNaNLanes(py) | m_outside;
				const EventInfo& event = m_launch->a.events[e];
				const Geometry& g =
				    geometryFor(*m_launch, *m_scratch, event, px, py, noPosition, m_preferredX, m_preferredY);
				return eventValues<Sample, Apodization>(*m_launch, e, g, noPosition);
			}

			/// Adds event e's values where it has them.
			void add(int e)
			{
				const Lanes v = valuesOf(e);
				IntV has = ~isNaNLanes(v.re);
				if constexpr (Traits::kComplex)
					has &= ~isNaNLanes(v.im);
				m_total.re = has ? m_total.re + v.re : m_total.re;
				if constexpr (Traits::kComplex)
					m_total.im = has ? m_total.im + v.im : m_total.im;
				m_any |= has;
			}

			/// Writes the sum of the events added (NaN where none had a value); returns the samples
			/// stored at the int16 limits.
			unsigned writeSum() const
			{
				const FloatV nan = splat(Body::quietNaN());
				Lanes sum;
				sum.re = m_any ? m_total.re : nan;
				sum.im = m_any ? m_total.im : nan;
				return write(sum);
			}

			/// Writes `value`, scaled, into the tile's pixels; returns the samples stored at the int16
			/// limits, as the body counts them.
			unsigned write(const Lanes& value) const
			{
				unsigned atLimits = 0;
				const BeamformingKernelArguments& a = m_launch->a;
				float re[kLanes], im[kLanes];
				std::memcpy(re, &value.re, sizeof re);
				std::memcpy(im, &value.im, sizeof im);
				for (int l = 0; l < m_lanes; ++l)
				{
					typename Traits::Value v;
					if constexpr (Traits::kComplex)
						v = make_float2(re[l], im[l]);
					else
						v = re[l];
					const Sample stored = Traits::store(Traits::scale(a.outputValueScaling, v));
					CUDA::writeElement<Sample>(a.output, m_x, m_y0 + l, m_z, stored);
					atLimits += Traits::atLimits(stored);
				}
				return atLimits;
			}

		private:
			const Launch* m_launch = nullptr;
			Scratch* m_scratch = nullptr;
			int m_x = 0, m_y0 = 0, m_z = 0;
			int m_lanes = 0;
			bool m_perEventMap = false;
			IntV m_outside{};
			FloatV m_preferredX{}, m_preferredY{};
			Lanes m_total{};
			IntV m_any{};
		};

		/// Columns whose tiles take each event in turn when events are compounded: the samples an
		/// event's tile reads are mostly those its neighbour's reads, still in the core's cache.
		constexpr int kColumnsPerGroup = 4;

		/// The tiles of columns x0 .. x0 + columns - 1 at rows y0 .. y0 + 7 of slice z; returns the
		/// samples stored at the int16 limits.
		template <class Sample, class Apodization>
		unsigned beamformTiles(const Launch& L, std::array<Scratch, kColumnsPerGroup>& scratch, int x0, int columns, int y0,
		                   int z)
		{
			using TileOf = Tile<Sample, Apodization>;
			const BeamformingKernelArguments& a = L.a;
			unsigned atLimits = 0;
			if (a.workmode != Workmode::CompoundEvents)
			{
				for (int c = 0; c < columns; ++c)
				{
					const int x = x0 + c;
					const int e = a.workmode == Workmode::EventPerColumn ? x : z;
					if (e >= L.eventCount)
						continue;
					TileOf tile;
					tile.begin(L, scratch[std::size_t(c)], x, y0, z, e, e + 1);
					const Lanes values = tile.valuesOf(e);
					atLimits += tile.write(values);
				}
				return atLimits;
			}
			if (L.eventCount <= 0)
				return 0;
			std::array<TileOf, kColumnsPerGroup> tiles;
			for (int c = 0; c < columns; ++c)
				tiles[std::size_t(c)].begin(L, scratch[std::size_t(c)], x0 + c, y0, z, 0, L.eventCount);
			for (int e = 0; e < L.eventCount; ++e)
				for (int c = 0; c < columns; ++c)
					tiles[std::size_t(c)].add(e);
			for (int c = 0; c < columns; ++c)
				atLimits += tiles[std::size_t(c)].writeSum();
			return atLimits;
		}

		template <class Sample, class Apodization>
		void beamformAll(const Launch& L)
		{
			const CUDA::KernelBuffer& out = L.a.output;
			const std::int64_t groups = (std::int64_t(out.dimX) + kColumnsPerGroup - 1) / kColumnsPerGroup;
			const std::int64_t blocks = (std::int64_t(out.dimY) + kLanes - 1) / kLanes;
			const std::int64_t items = groups * blocks * out.dimZ;
			// Each thread sums what its tiles stored at the limits; the counter gets the total once.
			unsigned long long atLimits = 0;
#pragma omp parallel if (items > 16) reduction(+ : atLimits)
			{
				std::array<Scratch, kColumnsPerGroup> scratch;
				// Sixteen columns at a time: neighbouring groups cost alike, and a frame of few events is
				// short enough for the threads' trips to the shared counter to show.
#pragma omp for schedule(dynamic, 4)
				for (std::int64_t t = 0; t < items; ++t)
				{
					const int x0 = int(t % groups) * kColumnsPerGroup;
					const int y0 = int(t / groups % blocks) * kLanes;
					const int z = int(t / (groups * blocks));
					atLimits +=
					    beamformTiles<Sample, Apodization>(L, scratch, x0, std::min(kColumnsPerGroup, out.dimX - x0), y0, z);
				}
			}
			if (L.a.saturatedSamples)
				*L.a.saturatedSamples += atLimits;
		}
	}

	bool canBeamformOnCpu(const BeamformingKernelArguments& a)
	{
		if (a.channelData.devicePointer == 0 || a.samplingMap.devicePointer == 0 || a.output.devicePointer == 0 ||
		    a.channelMap.devicePointer == 0)
			return false;
		// Sample offsets within a trace are 32-bit lane values.
		const std::int64_t samples = CUDA::extent(a.channelData, a.fastTimeAxis);
		const std::int64_t stride = strideOf(a.channelData, a.fastTimeAxis);
		return samples * stride + a.channelData.bytesPerElement <= std::numeric_limits<std::int32_t>::max();
	}

	template <class Sample>
	void beamformOnCpu(const BeamformingKernelArguments& a)
	{
		const Launch launch{a,
		                    basePointer(a.channelData),
		                    strideOf(a.channelData, a.channelsAxis),
		                    strideOf(a.channelData, a.fastTimeAxis),
		                    strideOf(a.channelData, a.slowTimeAxis),
		                    CUDA::extent(a.channelData, a.fastTimeAxis),
		                    CUDA::extent(a.channelData, a.channelsAxis),
		                    CUDA::extent(a.channelData, a.slowTimeAxis),
		                    float(CUDA::extent(a.channelData, a.fastTimeAxis) - 1),
		                    shiftOf(strideOf(a.channelData, a.fastTimeAxis)),
		                    basePointer(a.samplingMap),
		                    basePointer(a.channelMap),
		                    StraightArray(a.elementPositions, a.numElements)};
		switch (a.beamformerType)
		{
			case BeamformerType::HammingDas: beamformAll<Sample, Body::HammingDas>(launch); break;
			case BeamformerType::TukeyDas: beamformAll<Sample, Body::TukeyDas>(launch); break;
			case BeamformerType::DebugApertureSize: beamformAll<Sample, Body::DebugApertureSize>(launch); break;
			case BeamformerType::DebugApertureStart: beamformAll<Sample, Body::DebugApertureStart>(launch); break;
			case BeamformerType::DebugApertureEnd: beamformAll<Sample, Body::DebugApertureEnd>(launch); break;
			default: beamformAll<Sample, Body::UnweightedDas>(launch); break;
		}
	}

	template void beamformOnCpu<short>(const BeamformingKernelArguments&);
	template void beamformOnCpu<float>(const BeamformingKernelArguments&);
	template void beamformOnCpu<short2>(const BeamformingKernelArguments&);
	template void beamformOnCpu<float2>(const BeamformingKernelArguments&);
}
#endif
