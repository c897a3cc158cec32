#pragma once

#include "bmode/LogCompressionAlgorithm.h"

#include <velquari/Lib/SharedImage.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace Velquari
{
	class GlConvolutionFilter;
	class ImageResamplingAlgorithm;
}

namespace Velquari::US
{
	/// Brings real RF images down to complex baseband (IQ) with image math: every sample is mixed
	/// with 2 exp(-j 2 pi fd y / fs) along fast time (the y axis, whatever the other extents), the
	/// product is low-pass filtered along y by a GL FIR filter (Hamming-windowed sinc, cutoff
	/// `cutoffFactor` * fd) and decimated along y by the nearest sample.
	///
	/// Frequencies enter only as ratios to the sampling frequency: any unit shared by both works.
	/// The filter, the resampler and the carrier are kept and rebuilt only when the sampling or
	/// demodulation frequency, the cutoff factor, the filter length or the RF height changes (a NaN
	/// frequency rebuilds them every time). `demodulate` may be called from several threads at
	/// once: calls run one at a time under the object's mutex. GL work runs in the calling
	/// thread's context, or in a temporary one when it has none.
	///
	/// Masked RF samples (an image with a `Mask`) enter the filter as 0, so they do not spread into
	/// their neighbours; the IQ image marks the samples taken from masked ones with the lowest
	/// value of its pixel type in channel 0 (NaN for floats) and carries an `IntensityMask` for it.
	/// An RF image without a mask has the samples that hold no value masked so, as the beamformer
	/// masks them: NaN and infinite float samples, int16 samples of -32768 (the beamformer saturates
	/// its values to +-32767). A beamformed image read back from a file gives the IQ image it gave
	/// when it came straight from the beamformer.
	class IqDemodulation
	{
	public:
		/// What the cache holds and was built for.
		struct CachedSignals
		{
			CachedSignals();
			~CachedSignals();
			CachedSignals(CachedSignals&&) noexcept;
			CachedSignals& operator=(CachedSignals&&) noexcept;

			std::unique_ptr<GlConvolutionFilter> lowPassFilter;
			/// Sequential, reduction mode 0 (nearest sample).
			std::unique_ptr<ImageResamplingAlgorithm> resampler;
			/// 2 float channels (2 cos, -2 sin) along y, one sample per RF row.
			std::unique_ptr<SharedImage> carrier;
			int filterLength = 0;
			double samplingFrequency = 0;
			double demodulationFrequency = 0;
			double cutoffFactor = 0;
		};

		IqDemodulation();
		~IqDemodulation();
		/// The cache's objects move; the source keeps its numbers but no objects, so it rebuilds.
		IqDemodulation(IqDemodulation&& other) noexcept;
		IqDemodulation& operator=(IqDemodulation&& other) noexcept;
		IqDemodulation(const IqDemodulation&) = delete;
		IqDemodulation& operator=(const IqDemodulation&) = delete;

		/// The IQ image of `rf` (channel 0 of each pixel; pixel types int8, uint8, int16, uint16 or
		/// float): the RF's pixel type (float for unsigned RF) with 2 channels, its extents except y, decimated by
		/// `decimationFactor` (y spacing multiplied by it). Null, logged under "IqDemodulation", for
		/// another pixel type, a decimation factor below 1 or when the resampler refuses the image.
		/// Throws std::invalid_argument for an even `filterLength` (the cache is kept).
		std::shared_ptr<SharedImage> demodulate(const SharedImage& rf, double samplingFrequency,
		                                        double demodulationFrequency, int decimationFactor,
		                                        double cutoffFactor, int filterLength) const;

		/// `LogCompressionAlgorithm::logCompression` of what `demodulate` gives, in one pass where the
		/// CPU form runs: each kept row is compressed as soon as it is filtered (integer IQ as it would
		/// be stored), and no IQ image is made. The same bytes, mask and extents as the two steps. Null
		/// where this form does not apply (the GL path, an image the CPU form does not take, a pixel
		/// type or decimation factor `demodulate` refuses): the caller then runs the two steps, which
		/// log what is wrong. `compression` is checked by the caller. Throws as `demodulate` does.
		/// `aboveReference`, when given, receives the pixels of the result clipped to 0 dB, counted
		/// as each row is compressed (as `logCompression` of the IQ image counts them).
		std::shared_ptr<SharedImage> demodulateAndCompress(const SharedImage& rf, double samplingFrequency,
		                                                   double demodulationFrequency, int decimationFactor,
		                                                   double cutoffFactor, int filterLength,
		                                                   const LogCompressionAlgorithm::Parameters& compression,
		                                                   LogCompressionAlgorithm::AboveReference* aboveReference = nullptr) const;

		/// How many times the cache was built so far.
		std::uint64_t cacheBuilds() const;

	private:
		/// Builds the whole cache anew (mutex held).
		void updateCachedSignals(int height, double samplingFrequency, double demodulationFrequency,
		                         double cutoffFactor, int filterLength) const;
		/// Whether the cache serves these arguments (mutex held).
		bool cacheFits(int height, double samplingFrequency, double demodulationFrequency, double cutoffFactor,
		               int filterLength) const;

		/// Guards the cache and serialises the use of its objects.
		mutable std::mutex m_mutex;
		mutable std::optional<CachedSignals> m_cache;
		mutable std::uint64_t m_builds = 0;
	};
}
