#pragma once

#include "processing/gpu/SaturationCounter.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>

#include <memory>

namespace Velquari::US::GPU
{
	/// Filters images along one axis with FIR taps on the GPU: output element i is
	/// sum over k of input[i + k] * taps[k + L / 2], k from -L / 2 to L - L / 2 - 1, samples outside
	/// the image counting as zero (a correlation; for symmetric taps the same as a convolution).
	///
	/// Element types int8, uint8, int16, uint16, int32, uint32 and float; the sum is taken in
	/// float and stored in the input's type (integers rounded half away from zero and saturated).
	/// Every channel of an element is filtered with the same taps.
	/// The taps are uploaded once; `apply` changes nothing, so it may run on several threads at once.
	class ConvolutionFilter1D
	{
	public:
		/// Uploads `taps` (L = its x extent, read from its first row; `apply` needs float taps).
		/// Throws when the taps cannot be uploaded.
		explicit ConvolutionFilter1D(const MemImage& taps);
		~ConvolutionFilter1D();
		ConvolutionFilter1D(const ConvolutionFilter1D&) = delete;
		ConvolutionFilter1D& operator=(const ConvolutionFilter1D&) = delete;

		/// The input filtered along `axis` (0 x, 1 y, 2 z), resident on the GPU, without waiting
		/// for the kernel; the input's components and mask are kept. Null, with the reason logged
		/// at level 4 in the empty category, when the image cannot be filtered. `saturation`, when
		/// given, receives the integer samples stored at the ends of their type's range (float
		/// output has none); a counter serves one call.
		std::shared_ptr<SharedImage> apply(const SharedImage& input, int axis,
		                                   SaturationCounter* saturation = nullptr) const;

		/// The device-level step of `apply`: checks the buffers and launches the kernel of the
		/// input's pixel type. Returns false, after logging "Failed to apply convolution filter 1D",
		/// when a check fails, and false when the launch failed (its error is reported).
		static bool apply(const CUDA::DeviceBufferImage& input, const CUDA::DeviceBufferImage& output,
		                  const CUDA::DeviceBufferImage& taps, int axis, SaturationCounter* saturation = nullptr);

		/// The device copy of the taps.
		const CUDA::DeviceBufferImage& taps() const { return *m_taps; }

	private:
		struct ContextHolder;

		/// First: a CUDA context is current before the taps are uploaded.
		std::unique_ptr<ContextHolder> m_context;
		std::shared_ptr<CUDA::DeviceBufferImage> m_taps;
	};
}
