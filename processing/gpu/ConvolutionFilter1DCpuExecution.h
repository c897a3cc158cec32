#pragma once

#include <velquari/CUDA/Config.h>
#include <velquari/CUDA/KernelBuffer.h>

namespace Velquari::US::GPU
{
#if VELQUARI_CUDA_CPU
	/// The CPU execution of `convolutionFilterKernel1D<T, float, axis>` along axis 1 or 2 of linear
	/// buffers: the samples of a row (channels along x, all channels of each element) in SIMD lanes,
	/// several rows of lanes at a time, each lane summing the same fused multiply-adds in the same
	/// order as the kernel's per-element body, so the output is the same. Runs on the OpenMP threads
	/// and returns when the output is written, with the samples stored at the ends of T's range
	/// (the body's count) added to `saturated` (null: not counted).
	///
	/// Only for arguments that `canFilterOnCpu` accepts; the caller has checked them like a launch.
	template <class T>
	void filterOnCpu(const CUDA::KernelBuffer& input, const CUDA::KernelBuffer& output, const CUDA::KernelBuffer& taps,
	                 int axis, unsigned long long* saturated = nullptr);

	/// Whether `filterOnCpu` applies: axis 1 or 2, and input, output and taps in linear memory.
	bool canFilterOnCpu(const CUDA::KernelBuffer& input, const CUDA::KernelBuffer& output,
	                    const CUDA::KernelBuffer& taps, int axis);
#endif
}
