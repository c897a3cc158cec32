#pragma once

#include "processing/gpu/IqDemodulationKernel.h"

#include <velquari/CUDA/Config.h>

namespace Velquari::US::GPU
{
#if VELQUARI_CUDA_CPU
	/// The CPU execution of `demodulationKernel<Sample, Sample, axis>` along axis 1 or 2 of linear
	/// buffers of one-channel input: the elements of a row (channels along x) in SIMD lanes, carrier
	/// and taps broadcast, each lane forming the same products and fused multiply-adds in the same
	/// order as the kernel's per-element body, so the output is the same. Runs on the OpenMP threads
	/// and returns when the output is written, with the parts stored at the int16 limits (the
	/// body's count) added to `arguments.saturatedSamples`.
	///
	/// Only for arguments that `canDemodulateOnCpu` accepts; the caller has checked them like a launch.
	template <class Sample>
	void demodulateOnCpu(const DemodulationKernelArguments& arguments, int axis);

	/// Whether `demodulateOnCpu` applies: axis 1 or 2, every buffer in linear memory, one sample
	/// per input element.
	bool canDemodulateOnCpu(const DemodulationKernelArguments& arguments, int axis, int sampleSize);
#endif
}
