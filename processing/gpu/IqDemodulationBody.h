#pragma once

/// The per-sample maths of `demodulationKernel`: one output sample of the IQ demodulator mixes
/// the input with the complex carrier, low-pass filters the product with the FIR taps and keeps
/// every D-th sample, in one sum. Plain `__host__ __device__` functions, so that the tests run them
/// on the CPU. Single-precision arithmetic with fused multiply-adds.

#include "processing/gpu/IqDemodulationKernel.h"
#include "processing/gpu/SaturationCounting.h"

#include <velquari/CUDA/Device.h>
#include <velquari/CUDA/KernelBufferAccess.h>

#include <cmath>
#include <cstdint>

namespace Velquari::US::GPU::IqDemodulationBody
{
	/// Rounds half away from zero and saturates to [-32768, 32767]; NaN stores 0.
	///
	/// `roundf` equals "add 0.5 with the sign, rounding toward zero, then truncate" for every
	/// float: below 2^23 the sum's integer part survives the rounding toward zero, and above it
	/// every float is an integer already.
	__host__ __device__ __forceinline__ short toInt16(float v)
	{
		if (v != v)
			return 0;
		const float r = roundf(v);
		return r >= 32767.0f ? short(32767) : (r <= -32768.0f ? short(-32768) : short(r));
	}

	/// How one sample type is read as a float, how an (I, Q) pair is stored and which stored parts
	/// are at the limits of the type (none for float).
	template <class Sample>
	struct SampleTraits;

	template <>
	struct SampleTraits<float>
	{
		using Pair = float2;
		__host__ __device__ static float load(float s) { return s; }
		__host__ __device__ static Pair store(float i, float q) { return make_float2(i, q); }
		__host__ __device__ static unsigned atLimits(Pair) { return 0; }
	};

	template <>
	struct SampleTraits<short>
	{
		using Pair = short2;
		__host__ __device__ static float load(short s) { return float(s); }
		__host__ __device__ static Pair store(float i, float q) { return make_short2(toInt16(i), toInt16(q)); }
		/// The parts of a stored pair at -32768 or 32767.
		__host__ __device__ static unsigned atLimits(Pair p)
		{
			return atEnds<short>(p.x, -32768, 32767) + atEnds<short>(p.y, -32768, 32767);
		}
	};

	/// The coordinate of (x, y, z) along `Axis`.
	template <int Axis>
	__host__ __device__ __forceinline__ int coordinate(int x, int y, int z)
	{
		return Axis == 0 ? x : (Axis == 1 ? y : z);
	}

	/// (x, y, z) with the coordinate along `Axis` replaced by `index`.
	template <int Axis>
	__host__ __device__ __forceinline__ int3 replaced(int x, int y, int z, int index)
	{
		return make_int3(Axis == 0 ? index : x, Axis == 1 ? index : y, Axis == 2 ? index : z);
	}

	/// Byte step between neighbouring elements along `Axis` of a linear buffer.
	template <int Axis>
	__host__ __device__ __forceinline__ std::int64_t stride(const CUDA::KernelBuffer& b)
	{
		return Axis == 0 ? std::int64_t(b.bytesPerElement)
		                 : (Axis == 1 ? std::int64_t(b.rowPitch) : std::int64_t(b.rowPitch) * b.dimY);
	}

	template <class T>
	__host__ __device__ __forceinline__ const T* elementPointer(const CUDA::KernelBuffer& b, std::int64_t byteOffset)
	{
		return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(b.devicePointer + std::uint64_t(byteOffset)));
	}

	/// Output sample (x, y, z) as (I, Q): the sum over the taps k - h (h = L / 2) of
	/// carrier[s] * input[s] * tap[k], s = o * D + k - h, with o the coordinate along `Axis`.
	/// Input samples outside 0 .. n - 1 count as zero; the carrier is indexed by the absolute
	/// input sample, so the mixing phase is continuous along the axis and equal on every line.
	template <class Sample, int Axis>
	__host__ __device__ __forceinline__ float2 demodulatedSample(const DemodulationKernelArguments& a, int x, int y,
	                                                             int z)
	{
		const int start = coordinate<Axis>(x, y, z) * a.decimationFactor;
		const int n = CUDA::extent(a.input, Axis);
		const int taps = a.filter.dimX;
		const int half = taps / 2;
		// The terms run over k = max(-h, -start) .. min(L - h, n - start) - 1.
		const int first = -half > -start ? -half : -start;
		const int end = taps - half < n - start ? taps - half : n - start;
		float i = 0.0f;
		float q = 0.0f;
		if (a.input.devicePointer != 0 && a.carrier.devicePointer != 0 && a.filter.devicePointer != 0)
		{
			// Linear buffers: step through the line with fixed strides (the common case).
			const std::int64_t step = stride<Axis>(a.input);
			const int3 origin = replaced<Axis>(x, y, z, 0);
			std::int64_t offset = CUDA::elementOffset(a.input, origin.x, origin.y, origin.z) + (start + first) * step;
			const float2* carrier = elementPointer<float2>(a.carrier, 0) + (start + first);
			const float* filter = elementPointer<float>(a.filter, 0) + (first + half);
			for (int k = first; k < end; ++k, offset += step, ++carrier, ++filter)
			{
				const float r = SampleTraits<Sample>::load(*elementPointer<Sample>(a.input, offset));
				const float2 c = *carrier;
				i = fmaf(c.x * r, *filter, i);
				q = fmaf(c.y * r, *filter, q);
			}
			return make_float2(i, q);
		}
		for (int k = first; k < end; ++k)
		{
			const int s = start + k;
			const int3 at = replaced<Axis>(x, y, z, s);
			const float r = SampleTraits<Sample>::load(CUDA::readElement<Sample>(a.input, at.x, at.y, at.z));
			const float2 c = CUDA::readElement<float2>(a.carrier, s, 0, 0);
			const float t = CUDA::readElement<float>(a.filter, k + half, 0, 0);
			i = fmaf(c.x * r, t, i);
			q = fmaf(c.y * r, t, q);
		}
		return make_float2(i, q);
	}

	/// Computes output sample (x, y, z), which lies inside the output, and stores it. Returns the
	/// parts it stored at the int16 limits (0 for float output).
	template <class Sample, int Axis>
	__host__ __device__ __forceinline__ unsigned demodulateElement(const DemodulationKernelArguments& a, int x, int y,
	                                                               int z)
	{
		using Traits = SampleTraits<Sample>;
		const float2 iq = demodulatedSample<Sample, Axis>(a, x, y, z);
		const typename Traits::Pair stored = Traits::store(iq.x, iq.y);
		CUDA::writeElement<typename Traits::Pair>(a.output, x, y, z, stored);
		return Traits::atLimits(stored);
	}
}
