// The CPU execution of the 1-D convolution kernel along y or z: the samples of one row lie next to
// each other, so a row is filtered in SIMD lanes with the taps broadcast, one fused multiply-add
// per tap and lane in increasing tap order, like the kernel's body; four vectors of lanes at a
// time keep independent sums in flight.
#include "processing/gpu/ConvolutionFilter1DCpuExecution.h"

#if VELQUARI_CUDA_CPU
#include "processing/gpu/ConvolutionFilter1DBody.h"
#include "processing/gpu/CpuLanes.h"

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

		template <class T>
		inline void storeLanes(T* to, FloatV sums)
		{
			if constexpr (std::is_same_v<T, float>)
				std::memcpy(to, &sums, sizeof sums);
			else if constexpr (std::is_same_v<T, std::int16_t>)
				storeInt16Lanes(to, sums);
			else
				for (int l = 0; l < kLanes; ++l)
					to[l] = ConvolutionFilter1DBody::storeSample<T>(sums[l]);
		}

		/// Samples of the `width` at `row` at the ends of T's range, as the body counts them.
		template <class T>
		unsigned atLimitsInRow(const T* row, int width)
		{
			unsigned found = 0;
			if constexpr (std::is_integral_v<T>)
#pragma omp simd reduction(+ : found)
				for (int j = 0; j < width; ++j)
					found += ConvolutionFilter1DBody::atLimits<T>(row[j]);
			return found;
		}

		/// Filters the `width` samples of output row `to` from the input rows `from(i + k)`.
		template <class T, class Rows>
		void filterRow(const Rows& from, T* to, int width, int i, int n, const std::vector<float>& taps)
		{
			const int length = int(taps.size());
			const int half = length / 2;
			const int first = std::max(-half, -i);
			const int end = std::min(length - half, n - i);
			// Blocks of kBlock vectors keep independent sums in flight; single vectors, then single
			// samples, finish the row.
			const auto vectors = [&](auto count, int at) {
				constexpr int kCount = decltype(count)::value;
				FloatV sums[kCount] = {};
				for (int k = first; k < end; ++k)
				{
					const T* row = from(i + k) + at;
					const FloatV tap = splat(taps[std::size_t(k + half)]);
					for (int b = 0; b < kCount; ++b)
						sums[b] = fmaLanes(loadAsFloats(row + b * kLanes), tap, sums[b]);
				}
				for (int b = 0; b < kCount; ++b)
					storeLanes(to + at + b * kLanes, sums[b]);
			};
			int j = 0;
			for (; j + kBlock * kLanes <= width; j += kBlock * kLanes)
				vectors(std::integral_constant<int, kBlock>(), j);
			for (; j + kLanes <= width; j += kLanes)
				vectors(std::integral_constant<int, 1>(), j);
			for (; j < width; ++j)
			{
				float sum = 0.0f;
				for (int k = first; k < end; ++k)
					sum = fmaf(float(from(i + k)[j]), taps[std::size_t(k + half)], sum);
				to[j] = ConvolutionFilter1DBody::storeSample<T>(sum);
			}
		}
	}

	bool canFilterOnCpu(const CUDA::KernelBuffer& input, const CUDA::KernelBuffer& output, const CUDA::KernelBuffer& taps,
	                    int axis)
	{
		return (axis == 1 || axis == 2) && input.devicePointer != 0 && output.devicePointer != 0 &&
		       taps.devicePointer != 0 && input.bytesPerElement == output.bytesPerElement;
	}

	template <class T>
	void filterOnCpu(const CUDA::KernelBuffer& input, const CUDA::KernelBuffer& output, const CUDA::KernelBuffer& taps,
	                 int axis, unsigned long long* saturated)
	{
		std::vector<float> tapValues(std::size_t(taps.dimX));
		for (int k = 0; k < taps.dimX; ++k)
			tapValues[std::size_t(k)] = CUDA::readElement<float>(taps, k, 0, 0);
		// Every channel of every element is filtered alike: a row is width x channels samples.
		const int width = output.dimX * (output.bytesPerElement / int(sizeof(T)));
		const std::int64_t rows = std::int64_t(output.dimY) * output.dimZ;
		const int n = CUDA::extent(input, axis);
		// Each row is counted right after it is written, while it is in the cache; each thread sums
		// its rows and the counter gets the total once.
		unsigned long long atLimits = 0;
#pragma omp parallel for schedule(static) if (rows > 1) reduction(+ : atLimits)
		for (std::int64_t r = 0; r < rows; ++r)
		{
			const int y = int(r % output.dimY), z = int(r / output.dimY);
			T* to = rowOf<T>(output, y, z);
			if (axis == 1)
				filterRow(
				    [&](int at) { return rowOf<const T>(input, at, z); }, to, width, y, n, tapValues);
			else
				filterRow(
				    [&](int at) { return rowOf<const T>(input, y, at); }, to, width, z, n, tapValues);
			if (saturated)
				atLimits += atLimitsInRow(to, width);
		}
		if (saturated)
			*saturated += atLimits;
	}

	using Buffer = CUDA::KernelBuffer;
	template void filterOnCpu<std::int8_t>(const Buffer&, const Buffer&, const Buffer&, int, unsigned long long*);
	template void filterOnCpu<std::uint8_t>(const Buffer&, const Buffer&, const Buffer&, int, unsigned long long*);
	template void filterOnCpu<std::int16_t>(const Buffer&, const Buffer&, const Buffer&, int, unsigned long long*);
	template void filterOnCpu<std::uint16_t>(const Buffer&, const Buffer&, const Buffer&, int, unsigned long long*);
	template void filterOnCpu<std::int32_t>(const Buffer&, const Buffer&, const Buffer&, int, unsigned long long*);
	template void filterOnCpu<std::uint32_t>(const Buffer&, const Buffer&, const Buffer&, int, unsigned long long*);
	template void filterOnCpu<float>(const Buffer&, const Buffer&, const Buffer&, int, unsigned long long*);
}
#endif
