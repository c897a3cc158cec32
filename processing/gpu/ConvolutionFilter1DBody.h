#pragma once

/// The per-element maths of `convolutionFilterKernel1D`: the FIR sum of one output element along
/// one axis and its conversion to the element type. Plain `__host__ __device__` functions, so
/// that the tests run them on the CPU. The sum is single-precision fma in increasing tap order.

#include "processing/gpu/SaturationCounting.h"

#include <velquari/CUDA/Device.h>
#include <velquari/CUDA/KernelBufferAccess.h>

#include <math.h>  // roundf, fmaf for the host code of both builds

#include <cstdint>
#include <limits>
#include <type_traits>

namespace Velquari::US::GPU::ConvolutionFilter1DBody
{
	/// The element types with a kernel.
	template <class T>
	constexpr bool kHasKernel = std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> ||
	                            std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
	                            std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
	                            std::is_same_v<T, float>;

	/// The sum stored as T: float unchanged; integers rounded half away from zero and saturated
	/// to T's range (NaN gives 0, like CUDA's float-to-integer conversions).
	template <class T>
	__host__ __device__ __forceinline__ T storeSample(float acc)
	{
		if constexpr (std::is_same_v<T, float>)
			return acc;
		else
		{
			if (acc != acc)
				return T(0);
			const float r = roundf(acc);
			// Both limits are exact floats for the 8- and 16-bit types; for 32-bit types the
			// maximum rounds up to 2^31 or 2^32, which is already out of range.
			if (r >= float(std::numeric_limits<T>::max()))
				return std::numeric_limits<T>::max();
			if (r <= float(std::numeric_limits<T>::min()))
				return std::numeric_limits<T>::min();
			return T(r);
		}
	}

	/// Channels per element that the kernel filters: all of them in linear memory; a surface is
	/// reached by whole elements, so there only channel 0.
	template <class T>
	__host__ __device__ __forceinline__ int channelCount(const CUDA::KernelBuffer& buffer)
	{
		return buffer.devicePointer != 0 ? buffer.bytesPerElement / int(sizeof(T)) : 1;
	}

	/// The buffer whose elements start at channel `channel` of `buffer`'s (linear memory only).
	template <class T>
	__host__ __device__ __forceinline__ CUDA::KernelBuffer channelView(CUDA::KernelBuffer buffer, int channel)
	{
		buffer.devicePointer += std::uint64_t(channel) * sizeof(T);
		return buffer;
	}

	template <int Axis, class T>
	__host__ __device__ __forceinline__ T readAlong(const CUDA::KernelBuffer& buffer, int x, int y, int z, int j)
	{
		if constexpr (Axis == 0)
			return CUDA::readElement<T>(buffer, j, y, z);
		else if constexpr (Axis == 1)
			return CUDA::readElement<T>(buffer, x, j, z);
		else
			return CUDA::readElement<T>(buffer, x, y, j);
	}

	/// sum over k of input[i + k] * taps[k + h] at (x, y, z), i the coordinate along `Axis`,
	/// h = L / 2, k from max(-h, -i) while k < L - h and i + k < n: samples outside count as zero.
	template <class T, int Axis>
	__host__ __device__ __forceinline__ float correlate(const CUDA::KernelBuffer& input, const CUDA::KernelBuffer& taps,
	                                                    int x, int y, int z)
	{
		const int i = Axis == 0 ? x : (Axis == 1 ? y : z);
		const int n = CUDA::extent(input, Axis);
		const int length = taps.dimX;
		const int half = length / 2;
		float acc = 0.0f;
		for (int k = -half > -i ? -half : -i; k < length - half; ++k)
		{
			if (i + k >= n)
				break;
			const float sample = float(readAlong<Axis, T>(input, x, y, z, i + k));
			acc = fmaf(sample, CUDA::readElement<float>(taps, k + half, 0, 0), acc);
		}
		return acc;
	}

	/// 1 when a stored sample is at an end of T's range (integer types), else 0.
	template <class T>
	__host__ __device__ __forceinline__ unsigned atLimits(T stored)
	{
		if constexpr (std::is_integral_v<T>)
			return atEnds<T>(stored, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
		else
			return 0;
	}

	/// Filters every channel of output element (x, y, z); the coordinates lie inside the output.
	/// Returns the samples it stored at the ends of T's range.
	template <class T, int Axis>
	__host__ __device__ __forceinline__ unsigned filterElement(const CUDA::KernelBuffer& input,
	                                                       const CUDA::KernelBuffer& output,
	                                                       const CUDA::KernelBuffer& taps, int x, int y, int z)
	{
		const int channels = channelCount<T>(output);
		unsigned stored = 0;
		for (int c = 0; c < channels; ++c)
		{
			const CUDA::KernelBuffer in = c == 0 ? input : channelView<T>(input, c);
			const CUDA::KernelBuffer out = c == 0 ? output : channelView<T>(output, c);
			const T sample = storeSample<T>(correlate<T, Axis>(in, taps, x, y, z));
			CUDA::writeElement<T>(out, x, y, z, sample);
			stored += atLimits<T>(sample);
		}
		return stored;
	}
}
