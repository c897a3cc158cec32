#pragma once

#include "processing/gpu/SaturationCounter.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/Lib/SharedImage.h>

#include <memory>
#include <mutex>

namespace Velquari::US::GPU
{
	/// Turns real RF samples into complex baseband (IQ) samples on the GPU in one pass: every output
	/// sample mixes the input with 2 exp(-j 2 pi fd t), low-pass filters the product with
	/// Hamming-windowed sinc taps (cutoff `cutoffFactor` * fd) and keeps every D-th sample, so the
	/// full-rate mixed signal never exists in memory.
	///
	/// The carrier and the taps are built on the host and uploaded once; they are kept until the
	/// frequencies, the cutoff factor, the filter length, D or the input length change.
	/// `demodulate` may run on several threads at once: the signals are replaced under a mutex
	/// and every launch works on the signals it started with. Movable, not copyable.
	class IqDemodulation
	{
	public:
		/// The uploaded signals and what they were built for.
		struct Signals
		{
			/// Taps, 1 float channel along x.
			std::shared_ptr<const CUDA::DeviceBufferImage> filter;
			/// 2 float channels (cos, -sin) along x, one sample per input sample.
			std::shared_ptr<const CUDA::DeviceBufferImage> carrier;
			int filterLength = 0;
			int decimationFactor = 0;
			double samplingFrequency = 0;      ///< Hz
			double demodulationFrequency = 0;  ///< Hz
			/// Low-pass cutoff as a multiple of the demodulation frequency.
			double cutoffFactor = 0;
		};

		IqDemodulation();
		~IqDemodulation();
		/// The source is left without signals.
		IqDemodulation(IqDemodulation&& other) noexcept;
		IqDemodulation& operator=(IqDemodulation&& other) noexcept;
		IqDemodulation(const IqDemodulation&) = delete;
		IqDemodulation& operator=(const IqDemodulation&) = delete;

		/// The IQ image of `image` (int16 or float; channel 0 of each pixel is read) along `axis`:
		/// the input's pixel type with 2 channels (I, Q), ceil(n / decimationFactor) samples along
		/// `axis` (n the input's extent there) with the spacing multiplied by decimationFactor, the
		/// other extents unchanged. Output sample o is centred on input sample o * decimationFactor.
		/// int16 results are rounded half away from zero and saturated; `saturation`, when given,
		/// receives the int16 parts stored at -32768 or 32767 (a counter serves one call). The image
		/// stays on the GPU; nothing waits for the kernel. Frequencies in Hz, `filterLength` taps.
		///
		/// Throws std::invalid_argument "Invalid axis" for an axis outside 0 to 2 (tested first),
		/// "Decimation factor must be positive" for a factor below 1, and the taps' exception for
		/// an even or negative `filterLength` (the previous signals are kept). Returns null, after
		/// logging the reason at level 4 in the empty category, for an image without samples or of
		/// another pixel type, when the output cannot be allocated or when the launch fails.
		std::shared_ptr<SharedImage> demodulate(const SharedImage& image, double samplingFrequency,
		                                        double demodulationFrequency, int decimationFactor, int axis,
		                                        double cutoffFactor, int filterLength,
		                                        SaturationCounter* saturation = nullptr) const;

		/// The signals in use, or nothing before the first `demodulate`; a new carrier object means
		/// a rebuild.
		std::shared_ptr<const Signals> signals() const;

	private:
		/// The signals for these arguments: the cached ones when they fit, else new ones built and
		/// uploaded now, which replace them.
		std::shared_ptr<const Signals> updateCachedSignals(int sampleCount, int decimationFactor,
		                                                   double samplingFrequency, double demodulationFrequency,
		                                                   double cutoffFactor, int filterLength) const;

		/// Guards `m_signals`; held while new signals are built, never during a launch.
		mutable std::mutex m_mutex;
		mutable std::shared_ptr<const Signals> m_signals;
	};
}
