// The CPU execution of the IQ demodulation kernel along y or z: the input samples of one row lie
// next to each other, so a row of output samples is computed in SIMD lanes; carrier and taps
// depend only on the sample index along the demodulated axis and are broadcast to every lane.
#include "processing/gpu/IqDemodulationCpuExecution.h"

#if VELQUARI_CUDA_CPU
#include "processing/gpu/CpuLanes.h"
#include "processing/gpu/IqDemodulationBody.h"

#include <velquari/CUDA/KernelBufferAccess.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		using namespace CpuLanes;
		constexpr int kBlock = 4;

		/// Stores the (I, Q) pairs of eight lanes at elements x .. x + 7 of an output row.
		template <class Sample>
		inline void storePairs(char* to, int toStep, int x, FloatV i, FloatV q)
		{
			using Pair = typename IqDemodulationBody::SampleTraits<Sample>::Pair;
			if constexpr (std::is_same_v<Sample, short>)
			{
				std::int16_t is[kLanes], qs[kLanes];
				storeInt16Lanes(is, i);
				storeInt16Lanes(qs, q);
				for (int l = 0; l < kLanes; ++l)
				{
					const Pair pair = make_short2(is[l], qs[l]);
					std::memcpy(to + std::int64_t(x + l) * toStep, &pair, sizeof pair);
				}
			}
			else
				for (int l = 0; l < kLanes; ++l)
				{
					const Pair pair = make_float2(i[l], q[l]);
					std::memcpy(to + std::int64_t(x + l) * toStep, &pair, sizeof pair);
				}
		}

		/// Parts of the (I, Q) pairs of an output row of `width` elements at the int16 limits, as the
		/// body counts them.
		template <class Sample>
		unsigned atLimitsInRow(const char* row, int step, int width)
		{
			using Traits = IqDemodulationBody::SampleTraits<Sample>;
			unsigned found = 0;
			if constexpr (std::is_same_v<Sample, short>)
				for (int x = 0; x < width; ++x)
				{
					typename Traits::Pair pair;
					std::memcpy(&pair, row + std::int64_t(x) * step, sizeof pair);
					found += Traits::atLimits(pair);
				}
			return found;
		}

		/// Output row of elements (x = 0 .. width - 1) at output index `o` along the axis.
		template <class Sample, class Rows>
		void demodulateRow(const Rows& from, char* to, int toStep, int width, int o, int n, int decimation,
		                   const std::vector<float2>& carrier, const std::vector<float>& taps)
		{
			using Traits = IqDemodulationBody::SampleTraits<Sample>;
			using Pair = typename Traits::Pair;
			const int length = int(taps.size());
			const int half = length / 2;
			const int start = o * decimation;
			const int first = -half > -start ? -half : -start;
			const int end = length - half < n - start ? length - half : n - start;
			const auto store = [&](int x, float i, float q) {
				const Pair pair = Traits::store(i, q);
				std::memcpy(to + std::int64_t(x) * toStep, &pair, sizeof pair);
			};
			// Blocks of kBlock vectors keep independent sums in flight; single vectors, then single
			// elements, finish the row.
			const auto vectors = [&](auto count, int at) {
				constexpr int kCount = decltype(count)::value;
				FloatV is[kCount] = {}, qs[kCount] = {};
				for (int k = first; k < end; ++k)
				{
					const Sample* row = from(start + k) + at;
					const float2 c = carrier[std::size_t(start + k)];
					const FloatV tap = splat(taps[std::size_t(k + half)]);
					for (int b = 0; b < kCount; ++b)
					{
						const FloatV r = loadAsFloats(row + b * kLanes);
						is[b] = fmaLanes(c.x * r, tap, is[b]);
						qs[b] = fmaLanes(c.y * r, tap, qs[b]);
					}
				}
				for (int b = 0; b < kCount; ++b)
					storePairs<Sample>(to, toStep, at + b * kLanes, is[b], qs[b]);
			};
			int x = 0;
			for (; x + kBlock * kLanes <= width; x += kBlock * kLanes)
				vectors(std::integral_constant<int, kBlock>(), x);
			for (; x + kLanes <= width; x += kLanes)
				vectors(std::integral_constant<int, 1>(), x);
			for (; x < width; ++x)
			{
				float i = 0.0f, q = 0.0f;
				for (int k = first; k < end; ++k)
				{
					const float r = Traits::load(from(start + k)[x]);
					const float2 c = carrier[std::size_t(start + k)];
					const float t = taps[std::size_t(k + half)];
					i = fmaf(c.x * r, t, i);
					q = fmaf(c.y * r, t, q);
				}
				store(x, i, q);
			}
		}
	}

	bool canDemodulateOnCpu(const DemodulationKernelArguments& a, int axis, int sampleSize)
	{
		return (axis == 1 || axis == 2) && a.input.devicePointer != 0 && a.output.devicePointer != 0 &&
		       a.carrier.devicePointer != 0 && a.filter.devicePointer != 0 && a.input.bytesPerElement == sampleSize;
	}

	template <class Sample>
	void demodulateOnCpu(const DemodulationKernelArguments& a, int axis)
	{
		const int n = CUDA::extent(a.input, axis);
		// The carrier holds the input's length along the axis (the demodulator builds it so); a
		// shorter one is read as far as it goes, like the kernel would.
		std::vector<float2> carrier(std::size_t(std::max(n, 0)));
		for (int s = 0; s < n && s < a.carrier.dimX; ++s)
			carrier[std::size_t(s)] = CUDA::readElement<float2>(a.carrier, s, 0, 0);
		std::vector<float> taps(std::size_t(a.filter.dimX));
		for (int k = 0; k < a.filter.dimX; ++k)
			taps[std::size_t(k)] = CUDA::readElement<float>(a.filter, k, 0, 0);
		const CUDA::KernelBuffer& out = a.output;
		const std::int64_t rows = std::int64_t(out.dimY) * out.dimZ;
		// Each row is counted right after it is written, while it is in the cache; each thread sums
		// its rows and the counter gets the total once.
		unsigned long long atLimits = 0;
#pragma omp parallel for schedule(static) if (rows > 1) reduction(+ : atLimits)
		for (std::int64_t r = 0; r < rows; ++r)
		{
			const int y = int(r % out.dimY), z = int(r / out.dimY);
			char* to = rowOf<char>(out, y, z);
			if (axis == 1)
				demodulateRow<Sample>([&](int at) { return rowOf<const Sample>(a.input, at, z); }, to, out.bytesPerElement,
				                      out.dimX, y, n, a.decimationFactor, carrier, taps);
			else
				demodulateRow<Sample>([&](int at) { return rowOf<const Sample>(a.input, y, at); }, to, out.bytesPerElement,
				                      out.dimX, z, n, a.decimationFactor, carrier, taps);
			if (a.saturatedSamples)
				atLimits += atLimitsInRow<Sample>(to, out.bytesPerElement, out.dimX);
		}
		if (a.saturatedSamples)
			*a.saturatedSamples += atLimits;
	}

	template void demodulateOnCpu<short>(const DemodulationKernelArguments&, int);
	template void demodulateOnCpu<float>(const DemodulationKernelArguments&, int);
}
#endif
