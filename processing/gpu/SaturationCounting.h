#pragma once

/// How kernels count the samples they store at the ends of the output's range: each thread
/// counts what it stores and adds its count to the launch's counter (SaturationCounter), so no
/// pass over the output is needed afterwards. Stored values are compared, not the sums before
/// conversion: a sample counts when it ends at a limit, clamped there or not.

#include <velquari/CUDA/Device.h>

namespace Velquari::US::GPU
{
	/// 1 when `value` equals `low` or `high`, else 0.
	template <class T>
	__host__ __device__ __forceinline__ unsigned atEnds(T value, T low, T high)
	{
		return unsigned(value == low) | unsigned(value == high);
	}

#if VELQUARI_CUDA_CPU || defined(__CUDACC__)
	// In the CUDA build the bodies are also compiled by the host compiler (for their tests), where
	// CUDA's atomics are not declared; only the kernels add to the counter.

	/// Adds one thread's `count` to the launch's counter; a null counter counts nothing. Threads
	/// without saturated samples (the usual case) touch no memory.
	__device__ __forceinline__ void addSaturated(unsigned long long* counter, unsigned count)
	{
		if (count != 0 && counter)
			atomicAdd(counter, static_cast<unsigned long long>(count));
	}
#endif
}
