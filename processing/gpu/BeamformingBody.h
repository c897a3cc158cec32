#pragma once

/// The per-pixel maths of `beamformingKernel`: delay-and-sum of one output pixel over the receive
/// aperture around it, for one event or compounded over all events. Plain `__host__ __device__`
/// functions, so that the tests run them on the CPU. All arithmetic is 32-bit float with
/// correctly rounded division and square root; positions in mm, times in s.

#include "processing/gpu/BeamformingKernel.h"
#include "processing/gpu/SaturationCounting.h"

#include <velquari/CUDA/Device.h>
#include <velquari/CUDA/KernelBufferAccess.h>

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Velquari::US::GPU::BeamformingBody
{
	constexpr float kPi = 3.14159265358979323846f;

	__host__ __device__ __forceinline__ float quietNaN() { return std::numeric_limits<float>::quiet_NaN(); }
	__host__ __device__ __forceinline__ float infinity() { return std::numeric_limits<float>::infinity(); }
	__host__ __device__ __forceinline__ bool isNaN(float v) { return v != v; }
	__host__ __device__ __forceinline__ bool isInfinite(float v) { return fabsf(v) == infinity(); }

	__host__ __device__ __forceinline__ float3 difference(const float3& a, const float3& b)
	{
		return make_float3(a.x - b.x, a.y - b.y, a.z - b.z);
	}
	__host__ __device__ __forceinline__ float dot(const float3& a, const float3& b)
	{
		return a.x * b.x + a.y * b.y + a.z * b.z;
	}
	/// |a - b| in mm.
	__host__ __device__ __forceinline__ float distanceMm(const float3& a, const float3& b)
	{
		const float3 d = difference(a, b);
		return sqrtf(dot(d, d));
	}

	/// Rounds half away from zero to int32; NaN gives 0 and values beyond the range saturate
	/// (as the GPU's conversion does).
	__host__ __device__ __forceinline__ int roundToInt(float v)
	{
		const float r = roundf(v);
		if (isNaN(r))
			return 0;
		if (r >= 2147483648.0f)
			return 2147483647;
		return r < -2147483648.0f ? -2147483647 - 1 : int(r);
	}

	/// The element of first .. last nearest to `point`, and its distance (mm). Equal distances
	/// keep the lower index; when first >= last the element is `first`.
	struct NearestElement
	{
		int index;
		float distanceMm;
	};

	/// Squares below this are compared by their square roots (below it a relative margin of
	/// squares may say nothing about the rounded roots).
	constexpr float kSafeSquare = 1e-30f;
	/// A square below (1 - 2^-20) times another has a root that rounds strictly below the other's.
	constexpr float kClearlySmaller = 1.0f - 1.0f / 1048576.0f;

	__host__ __device__ __forceinline__ float squaredDistance(const float3& a, const float3& b)
	{
		const float3 d = difference(a, b);
		return dot(d, d);
	}

	__host__ __device__ __forceinline__ NearestElement nearestElement(const float3& point, const float3* positions,
	                                                                  int first, int last)
	{
		// Distances are compared as squares: the square root is monotonic, so only a smaller square
		// can give a smaller distance. Two squares may round to the same distance, which keeps the
		// lower index; the roots are only taken when a smaller square is too close to tell.
		int best = first;
		float bestSquared = squaredDistance(point, positions[first]);
		float clearlyBelow = bestSquared >= kSafeSquare ? bestSquared * kClearlySmaller : 0.0f;
		for (int n = first + 1; n <= last; ++n)
		{
			const float squared = squaredDistance(point, positions[n]);
			if (squared < bestSquared)
			{
				if (squared < clearlyBelow || sqrtf(squared) < sqrtf(bestSquared))
					best = n;
				bestSquared = squared;
				clearlyBelow = squared >= kSafeSquare ? squared * kClearlySmaller : 0.0f;
			}
		}
		return NearestElement{best, sqrtf(bestSquared)};
	}

	/// Elements start .. end (inclusive) of the receive aperture; empty when end < start.
	struct Aperture
	{
		int start;
		int end;
		__host__ __device__ int size() const { return end - start + 1; }
	};

	/// The aperture around the nearest element whose width is the distance over the F-number,
	/// in elements, clipped to first .. last.
	__host__ __device__ __forceinline__ Aperture receiveAperture(const NearestElement& nearest, float fNumber,
	                                                             float pitchMm, int first, int last)
	{
		const int width = roundToInt(nearest.distanceMm / fNumber / pitchMm);
		const int half = width / 2;
		const int start = nearest.index - half;
		const int end = nearest.index + half;
		return Aperture{start > first ? start : first, end < last ? end : last};
	}

	/// Path length (mm) of the transmitted wave from the time-zero point to `point`, by event
	/// type: focused waves converge on the focus and diverge behind it; NaN for an unknown type.
	__host__ __device__ __forceinline__ float transmitDistanceMm(const EventInfo& event, const float3& point)
	{
		switch (event.eventType)
		{
			case 0:
			{
				const float3 toPoint = difference(point, event.waveFiducial);
				const float side = dot(toPoint, difference(event.waveFiducial, event.waveStart));
				const float focusDistance = distanceMm(event.timeZeroPoint, event.waveFiducial);
				const float pointDistance = sqrtf(dot(toPoint, toPoint));
				return side > 0.0f ? focusDistance + pointDistance : focusDistance - pointDistance;
			}
			case 1: return dot(difference(point, event.timeZeroPoint), event.waveFiducial);
			case 2: return distanceMm(point, event.waveFiducial) - distanceMm(event.timeZeroPoint, event.waveFiducial);
			default: return quietNaN();
		}
	}

	/// Complex product a * b with the recovery of infinite results of C's Annex G: a product
	/// whose parts both come out NaN is infinite when one factor is infinite.
	__host__ __device__ inline float2 complexMultiply(float2 a, float2 b)
	{
		const float ac = a.x * b.x, bd = a.y * b.y, ad = a.x * b.y, bc = a.y * b.x;
		float2 result = make_float2(ac - bd, ad + bc);
		if (!isNaN(result.x) || !isNaN(result.y))
			return result;
		const auto unit = [](float v) { return copysignf(isInfinite(v) ? 1.0f : 0.0f, v); };
		const auto zeroIfNaN = [](float v) { return isNaN(v) ? copysignf(0.0f, v) : v; };
		bool recalculate = false;
		if (isInfinite(a.x) || isInfinite(a.y))
		{
			a = make_float2(unit(a.x), unit(a.y));
			b = make_float2(zeroIfNaN(b.x), zeroIfNaN(b.y));
			recalculate = true;
		}
		if (isInfinite(b.x) || isInfinite(b.y))
		{
			b = make_float2(unit(b.x), unit(b.y));
			a = make_float2(zeroIfNaN(a.x), zeroIfNaN(a.y));
			recalculate = true;
		}
		if (!recalculate && (isInfinite(ac) || isInfinite(bd) || isInfinite(ad) || isInfinite(bc)))
		{
			a = make_float2(zeroIfNaN(a.x), zeroIfNaN(a.y));
			b = make_float2(zeroIfNaN(b.x), zeroIfNaN(b.y));
			recalculate = true;
		}
		if (recalculate)
		{
			result = make_float2(infinity() * (a.x * b.x - a.y * b.y), infinity() * (a.x * b.y + a.y * b.x));
		}
		return result;
	}

	/// What one sample type reads, sums and stores: RF (short, float) sums floats, IQ (short2,
	/// float2) sums complex float2. Stored 16-bit values are rounded half away from zero and
	/// saturated to +-32767; NaN is stored as -32768. `atLimits` counts the stored values at
	/// +-32767 (the mask value -32768 is no sample).
	template <class Sample>
	struct SampleTraits;

	struct RealTraits
	{
		using Value = float;
		static constexpr bool kComplex = false;
		__host__ __device__ static Value zero() { return 0.0f; }
		__host__ __device__ static Value nan() { return quietNaN(); }
		__host__ __device__ static Value fromScalar(float v) { return v; }
		__host__ __device__ static bool hasNaN(Value v) { return isNaN(v); }
		__host__ __device__ static Value lerp(Value s0, Value s1, float a) { return (1.0f - a) * s0 + a * s1; }
		__host__ __device__ static Value add(Value a, Value b) { return a + b; }
		__host__ __device__ static Value scale(float w, Value v) { return w * v; }
		__host__ __device__ static Value demodulate(Value v, float) { return v; }
	};

	struct ComplexTraits
	{
		using Value = float2;
		static constexpr bool kComplex = true;
		__host__ __device__ static Value zero() { return make_float2(0.0f, 0.0f); }
		__host__ __device__ static Value nan() { return make_float2(quietNaN(), quietNaN()); }
		/// A real value as a complex one (imaginary part 0).
		__host__ __device__ static Value fromScalar(float v) { return make_float2(v, 0.0f); }
		__host__ __device__ static bool hasNaN(Value v) { return isNaN(v.x) || isNaN(v.y); }
		__host__ __device__ static Value lerp(Value s0, Value s1, float a)
		{
			return make_float2((1.0f - a) * s0.x + a * s1.x, (1.0f - a) * s0.y + a * s1.y);
		}
		__host__ __device__ static Value add(Value a, Value b) { return make_float2(a.x + b.x, a.y + b.y); }
		__host__ __device__ static Value scale(float w, Value v) { return make_float2(w * v.x, w * v.y); }
		/// Rotates the baseband sample back to its carrier phase `phase` (rad).
		__host__ __device__ static Value demodulate(Value v, float phase)
		{
			float s, c;
			sincosf(phase, &s, &c);
			return complexMultiply(v, make_float2(c, s));
		}
	};

	__host__ __device__ __forceinline__ short toInt16(float v)
	{
		if (isNaN(v))
			return -32768;
		const float r = roundf(v);
		return short(r > 32767.0f ? 32767.0f : (r < -32767.0f ? -32767.0f : r));
	}

	template <>
	struct SampleTraits<float> : RealTraits
	{
		__host__ __device__ static Value load(float s) { return s; }
		__host__ __device__ static float store(Value v) { return v; }
		__host__ __device__ static unsigned atLimits(float) { return 0; }
	};
	template <>
	struct SampleTraits<short> : RealTraits
	{
		__host__ __device__ static Value load(short s) { return float(s); }
		__host__ __device__ static short store(Value v) { return toInt16(v); }
		__host__ __device__ static unsigned atLimits(short s) { return atEnds<short>(s, -32767, 32767); }
	};
	template <>
	struct SampleTraits<float2> : ComplexTraits
	{
		__host__ __device__ static Value load(float2 s) { return s; }
		__host__ __device__ static float2 store(Value v) { return v; }
		__host__ __device__ static unsigned atLimits(float2) { return 0; }
	};
	template <>
	struct SampleTraits<short2> : ComplexTraits
	{
		__host__ __device__ static Value load(short2 s) { return make_float2(float(s.x), float(s.y)); }
		__host__ __device__ static short2 store(Value v) { return make_short2(toInt16(v.x), toInt16(v.y)); }
		__host__ __device__ static unsigned atLimits(short2 s)
		{
			return atEnds<short>(s.x, -32767, 32767) + atEnds<short>(s.y, -32767, 32767);
		}
	};

	/// Image coordinates of (channel, sample, event) for the axis assignment of the arguments.
	__host__ __device__ __forceinline__ int3 channelDataCoordinates(const BeamformingKernelArguments& a, int channel,
	                                                                int sample, int event)
	{
		const auto pick = [&](int axis) {
			return a.channelsAxis == axis ? channel : (a.fastTimeAxis == axis ? sample : event);
		};
		return make_int3(pick(0), pick(1), pick(2));
	}

	/// Byte step along image axis `axis` of a linear buffer.
	__host__ __device__ __forceinline__ std::int64_t axisStride(const CUDA::KernelBuffer& b, int axis)
	{
		return axis == 0 ? std::int64_t(b.bytesPerElement)
		                 : (axis == 1 ? std::int64_t(b.rowPitch) : std::int64_t(b.rowPitch) * b.dimY);
	}

	/// The traces of one event: sample `index` of channel `channel`. Linear buffers are addressed
	/// with strides fixed once per event; surfaces go through the element access of the layer.
	template <class Sample>
	class EventTraces
	{
	public:
		__host__ __device__ EventTraces(const BeamformingKernelArguments& a, int event)
		    : m_arguments(a), m_event(event), m_channelStride(axisStride(a.channelData, a.channelsAxis)),
		      m_sampleStride(axisStride(a.channelData, a.fastTimeAxis))
		{
			if (a.channelData.devicePointer != 0)
				m_base = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(a.channelData.devicePointer)) +
				         event * axisStride(a.channelData, a.slowTimeAxis);
		}

		__host__ __device__ Sample at(int channel, int index) const
		{
			if (m_base)
				return *reinterpret_cast<const Sample*>(m_base + channel * m_channelStride + index * m_sampleStride);
			const int3 c = channelDataCoordinates(m_arguments, channel, index, m_event);
			return CUDA::readElement<Sample>(m_arguments.channelData, c.x, c.y, c.z);
		}

	private:
		const BeamformingKernelArguments& m_arguments;
		int m_event;
		std::int64_t m_channelStride;
		std::int64_t m_sampleStride;
		const char* m_base = nullptr;
	};

	/// The channel map's row of one event: the channel that element n records, -1 outside the
	/// event's aperture.
	class ChannelMapRow
	{
	public:
		__host__ __device__ ChannelMapRow(const CUDA::KernelBuffer& map, int event) : m_map(map), m_event(event)
		{
			if (map.devicePointer != 0)
				m_row = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(map.devicePointer)) +
				        CUDA::elementOffset(map, 0, event, 0);
		}

		__host__ __device__ int channel(int element) const
		{
			if (m_row)
				return *reinterpret_cast<const std::int32_t*>(m_row + element * std::int64_t(m_map.bytesPerElement));
			return CUDA::readElement<std::int32_t>(m_map, element, m_event, 0);
		}

	private:
		const CUDA::KernelBuffer& m_map;
		int m_event;
		const char* m_row = nullptr;
	};

	/// Apodisation policies: `weight(k)` of element k of an aperture of n elements, fixed per
	/// event by the constructor. The debug policies replace the beamformed value by an aperture
	/// value and read no samples.
	struct UnweightedDas
	{
		static constexpr bool kDebug = false;
		__host__ __device__ explicit UnweightedDas(int) {}
		__host__ __device__ float weight(int) const { return 1.0f; }
	};

	struct HammingDas
	{
		static constexpr bool kDebug = false;
		__host__ __device__ explicit HammingDas(int n) : m_inverseSize(1.0f / float(n)) {}
		__host__ __device__ float weight(int k) const { return 0.54f - 0.46f * cosf(m_inverseSize * (float(k) * 2.0f * kPi)); }
		float m_inverseSize;
	};

	struct TukeyDas
	{
		static constexpr bool kDebug = false;
		__host__ __device__ explicit TukeyDas(int n) : m_size(float(n)), m_taper(float(n) * 0.5f * 0.5f) {}
		__host__ __device__ float weight(int k) const
		{
			if (float(k) < m_taper)
				return 0.5f * (1.0f - cosf(kPi * float(k) / m_taper));
			if (float(k) <= m_size - m_taper)
				return 1.0f;
			return 0.5f * (1.0f - cosf(kPi * (m_size - float(k)) / m_taper));
		}
		float m_size;
		float m_taper;
	};

	struct DebugApertureSize
	{
		static constexpr bool kDebug = true;
		__host__ __device__ static float value(const Aperture& a) { return float(a.size()); }
	};
	struct DebugApertureStart
	{
		static constexpr bool kDebug = true;
		__host__ __device__ static float value(const Aperture& a) { return float(a.start); }
	};
	struct DebugApertureEnd
	{
		static constexpr bool kDebug = true;
		__host__ __device__ static float value(const Aperture& a) { return float(a.end); }
	};

	/// The position (mm) of output pixel (x, y) for event `event`.
	__host__ __device__ __forceinline__ float3 pixelPosition(const BeamformingKernelArguments& a, int x, int y,
	                                                          int event)
	{
		const float2 m = CUDA::readElement<float2>(a.samplingMap, x, y, a.samplingMap.dimZ > 1 ? event : 0);
		return make_float3(m.x, m.y, 0.0f);
	}

	/// The receive aperture of `event` for a pixel at `point`; empty (end < start) when the pixel
	/// has no position (a NaN coordinate: outside the event's region) or the event has no receive
	/// elements or they lie outside the transducer (which is never read). An empty aperture gives
	/// the pixel no value, also for the debug types, which read no samples.
	__host__ __device__ __forceinline__ Aperture receiveApertureAt(const BeamformingKernelArguments& a,
	                                                               const EventInfo& event, const float3& point)
	{
		const int first = event.receiveApertureFirst;
		const int last = event.receiveApertureLast;
		if (isNaN(point.x) || isNaN(point.y) || last < first || first < 0 || last >= a.numElements)
			return Aperture{0, -1};
		const NearestElement nearest = nearestElement(point, a.elementPositions, first, last);
		return receiveAperture(nearest, a.fNumber, a.elementPitch, first, last);
	}

	/// Receive delays |P - e(n)| / c (s) of an aperture's elements, kept across the events of one
	/// pixel that see it at the same position with the same aperture and speed of sound, so that
	/// they are computed once rather than once per event. Used on the CPU device only: a GPU
	/// thread computes them again rather than spill them to local memory.
	struct ReceiveDelayCache
	{
		static constexpr int kCapacity = 256;
		Aperture aperture{0, -1};
		/// Bits of the speed of sound (mm/s) the delays were computed with.
		std::uint32_t speedOfSoundBits = 0;
		bool filled = false;
		float delays[kCapacity];

		__host__ __device__ static std::uint32_t bitsOf(float v)
		{
			std::uint32_t bits;
			memcpy(&bits, &v, sizeof bits);
			return bits;
		}
		/// The delays for `aperture` and `speedOfSound` when they are kept, else null.
		__host__ __device__ const float* find(const Aperture& a, float speedOfSound) const
		{
			return filled && a.start == aperture.start && a.end == aperture.end &&
			               bitsOf(speedOfSound) == speedOfSoundBits
			           ? delays
			           : nullptr;
		}
		/// Room for the delays of `aperture`, now kept for it; null when they do not fit.
		__host__ __device__ float* keep(const Aperture& a, float speedOfSound)
		{
			filled = a.size() <= kCapacity;
			aperture = a;
			speedOfSoundBits = bitsOf(speedOfSound);
			return filled ? delays : nullptr;
		}
	};

	/// Delay-and-sum of one event at `point` over `aperture`: the weighted sum of the channel data
	/// interpolated at the two-way travel time; NaN when no sample contributes. The sum is not
	/// normalised.
	template <class Sample, class Apodization>
	__host__ __device__ typename SampleTraits<Sample>::Value eventValue(const BeamformingKernelArguments& a,
	                                                                     const float3& point, int eventIndex,
	                                                                     const Aperture& aperture,
	                                                                     ReceiveDelayCache* cache = nullptr)
	{
		using Traits = SampleTraits<Sample>;
		using Value = typename Traits::Value;
		if (aperture.end < aperture.start)
			return Traits::nan();
		if constexpr (Apodization::kDebug)
			return Traits::fromScalar(Apodization::value(aperture));
		else
		{
			const EventInfo& event = a.events[eventIndex];
			const float speedOfSound = event.speedOfSound;
			const float transmitTime = transmitDistanceMm(event, point) / speedOfSound;
			const float sampleLimit = float(CUDA::extent(a.channelData, a.fastTimeAxis) - 1);
			const int channelCount = CUDA::extent(a.channelData, a.channelsAxis);
			const float carrierRate = (event.pulseFrequency + event.pulseFrequency) * kPi;
			const ChannelMapRow channels(a.channelMap, eventIndex);
			const EventTraces<Sample> traces(a, eventIndex);
			const Apodization apodization(aperture.size());

			Value sum = Traits::zero();
			int count = 0;
			const auto accumulate = [&](int n, float receiveDelay) {
				const float time = transmitTime + receiveDelay;
				const float u = event.samplingFrequency * (time - event.startTime);
				// Outside the recorded samples (or NaN): no value, which is skipped.
				if (!(u >= 0.0f && u < sampleLimit))
					return;
				const int channel = channels.channel(n);
				if (unsigned(channel) >= unsigned(channelCount))
					return;
				const int i = int(u);
				const float fraction = u - float(i);
				Value value = Traits::lerp(Traits::load(traces.at(channel, i)), Traits::load(traces.at(channel, i + 1)),
				                           fraction);
				if constexpr (Traits::kComplex)
					value = Traits::demodulate(value, (time - event.startTime) * carrierRate);
				if (Traits::hasNaN(value))
					return;
				sum = Traits::add(sum, Traits::scale(apodization.weight(n - aperture.start), value));
				++count;
			};

			if (const float* kept = cache ? cache->find(aperture, speedOfSound) : nullptr)
				for (int n = aperture.start; n <= aperture.end; ++n)
					accumulate(n, kept[n - aperture.start]);
			else
			{
				float* keep = cache ? cache->keep(aperture, speedOfSound) : nullptr;
				for (int n = aperture.start; n <= aperture.end; ++n)
				{
					const float receiveDelay = distanceMm(point, a.elementPositions[n]) / speedOfSound;
					if (keep)
						keep[n - aperture.start] = receiveDelay;
					accumulate(n, receiveDelay);
				}
			}
			return count > 0 ? sum : Traits::nan();
		}
	}

	/// Output pixel (x, y, z): the event's value in work modes 0 and 2, the sum of the events
	/// that have a value in mode 1; scaled and stored. Writes nothing when the pixel's event
	/// does not exist. Returns the samples it stored at the int16 limits (0 for float output).
	template <class Sample, class Apodization>
	__host__ __device__ unsigned beamformPixel(const BeamformingKernelArguments& a, int x, int y, int z)
	{
		using Traits = SampleTraits<Sample>;
		using Value = typename Traits::Value;
		const int eventCount = CUDA::extent(a.channelData, a.slowTimeAxis);
		Value result;
		if (a.workmode == Workmode::CompoundEvents)
		{
			if (eventCount <= 0)
				return 0;
			// With one map slice every event sees the pixel at the same position, so events with the
			// same receive elements share the aperture (and its search for the nearest element).
			const bool onePosition = a.samplingMap.dimZ <= 1;
			float3 point = pixelPosition(a, x, y, 0);
			Aperture aperture{0, -1};
			int first = 0, last = -1;
			bool known = false;
#ifdef __CUDA_ARCH__
			ReceiveDelayCache* const cache = nullptr;
#else
			ReceiveDelayCache delays;
			ReceiveDelayCache* const cache = onePosition ? &delays : nullptr;
#endif
			Value sum = Traits::zero();
			bool any = false;
			for (int e = 0; e < eventCount; ++e)
			{
				const EventInfo& event = a.events[e];
				if (!onePosition)
					point = pixelPosition(a, x, y, e);
				if (!onePosition || !known || event.receiveApertureFirst != first || event.receiveApertureLast != last)
				{
					aperture = receiveApertureAt(a, event, point);
					first = event.receiveApertureFirst;
					last = event.receiveApertureLast;
					known = true;
				}
				const Value v = eventValue<Sample, Apodization>(a, point, e, aperture, cache);
				if (!Traits::hasNaN(v))
				{
					sum = Traits::add(sum, v);
					any = true;
				}
			}
			result = any ? sum : Traits::nan();
		}
		else
		{
			const int e = a.workmode == Workmode::EventPerColumn ? x : z;
			if (e >= eventCount)
				return 0;
			const float3 point = pixelPosition(a, x, y, e);
			result = eventValue<Sample, Apodization>(a, point, e, receiveApertureAt(a, a.events[e], point));
		}
		const Sample stored = Traits::store(Traits::scale(a.outputValueScaling, result));
		CUDA::writeElement<Sample>(a.output, x, y, z, stored);
		return Traits::atLimits(stored);
	}

	/// The pixel with the apodisation of the beamformer type, chosen once per pixel; unknown
	/// types are unweighted. Returns the samples it stored at the int16 limits.
	template <class Sample>
	__host__ __device__ unsigned beamformPixel(const BeamformingKernelArguments& a, int x, int y, int z)
	{
		switch (a.beamformerType)
		{
			case BeamformerType::HammingDas: return beamformPixel<Sample, HammingDas>(a, x, y, z);
			case BeamformerType::TukeyDas: return beamformPixel<Sample, TukeyDas>(a, x, y, z);
			case BeamformerType::DebugApertureSize: return beamformPixel<Sample, DebugApertureSize>(a, x, y, z);
			case BeamformerType::DebugApertureStart: return beamformPixel<Sample, DebugApertureStart>(a, x, y, z);
			case BeamformerType::DebugApertureEnd: return beamformPixel<Sample, DebugApertureEnd>(a, x, y, z);
			default: return beamformPixel<Sample, UnweightedDas>(a, x, y, z);
		}
	}
}
