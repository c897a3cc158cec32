#pragma once

#include <velquari/CUDA/KernelBuffer.h>

#include <cstdint>

namespace Velquari::US::GPU
{
	/// Everything `demodulationKernel` is launched with, in the order of its parameters.
	struct DemodulationKernelArguments
	{
		/// Real samples (channel 0 of each element is read), short or float.
		CUDA::KernelBuffer input;
		/// Two samples per element (I, Q), of the input's type; the extent along the demodulated
		/// axis is the input's divided by the decimation factor, rounded up.
		CUDA::KernelBuffer output;
		/// Two floats per element along x: 2 exp(-j 2 pi fd i / fs) for input sample i.
		CUDA::KernelBuffer carrier;
		/// One float per element along x: the low-pass taps, centred on tap x extent / 2.
		CUDA::KernelBuffer filter;
		/// Output sample o starts from input sample o * decimationFactor; at least 1.
		std::int32_t decimationFactor = 1;
		/// The launch's count of int16 samples stored at -32768 or 32767 (SaturationCounter); null
		/// counts nothing.
		unsigned long long* saturatedSamples = nullptr;
	};

	/// Launches `demodulationKernel` for one sample type (short or float) along `axis` (0, 1 or 2;
	/// another axis launches nothing) over the output's extents on the default stream, without
	/// waiting for it, and reports the launch's error. Returns whether it launched without error.
	/// The samples stored at the int16 limits are added to `saturatedSamples`.
	/// The caller has validated the buffers.
	template <class Sample>
	bool launchDemodulationKernel(const DemodulationKernelArguments& arguments, int axis);
}
