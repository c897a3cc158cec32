#pragma once

#include <velquari/CUDA/DeviceBufferImage.h>

namespace Velquari::US::GPU
{
	/// Whether `convolutionFilterKernel1D` exists for that pixel type (int8, uint8, int16,
	/// uint16, int32, uint32, float; not double nor half float).
	bool hasConvolutionFilter1DKernel(int pixelType);

	/// Launches `convolutionFilterKernel1D<T, float, axis>` over the output's extents on the
	/// default stream, without waiting for it, and reports the launch's error. Returns false when
	/// nothing was launched (an axis outside 0 to 2) or the launch failed. The caller has checked
	/// that input and output have T elements and equal extents, and that the taps are float. The
	/// samples stored at the ends of T's range are added to `saturated` (null: not counted).
	template <class T>
	bool launchConvolutionFilter1D(const CUDA::DeviceBufferImage& input, const CUDA::DeviceBufferImage& output,
	                               const CUDA::DeviceBufferImage& taps, int axis,
	                               unsigned long long* saturated = nullptr);
}
