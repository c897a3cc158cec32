#pragma once

#include "model/FrameAcquisition.h"
#include "processing/Signal.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>
#include <mutex>

namespace Velquari::US
{
	namespace GPU
	{
		class ConvolutionFilter1D;
	}

	/// Filters every image of a set of channel data along fast time with a Hamming-windowed sinc
	/// FIR filter on the GPU; the result keeps the input's pixel type.
	///
	/// The taps are designed for the sampling frequency of the data (its first event's receive
	/// sampling frequency). The GPU filter is built with the first image, rebuilt when an image of
	/// another sampling frequency arrives, and, once built, on every parameter change.
	/// The cutoffs start at 0.25 and 1.75 times the pulse frequency of the data.
	class ChannelDataFilterAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		/// Parameter names.
		static constexpr const char* kFilterType = "filterType";
		static constexpr const char* kCutoffFrequencyLower = "cutoffFrequencyLower";
		static constexpr const char* kCutoffFrequencyUpper = "cutoffFrequencyUpper";
		static constexpr const char* kFilterLength = "filterLength";
		/// The most taps "filterLength" may ask for: the longest odd filter that fits the longest
		/// trace an acquisition may have.
		static constexpr int kMaximumFilterLength = FrameAcquisition::kMaximumSamplesPerLine - 1;

		/// `imageSet` (not owned) must be channel data: std::invalid_argument "imageSet does not
		/// represent channel data" otherwise, and also when its `FrameAcquisition` has no events
		/// (the pulse frequency that sets the cutoffs is unknown).
		explicit ChannelDataFilterAlgorithm(const SharedImageSet* imageSet);
		~ChannelDataFilterAlgorithm() override;

		/// For a list holding exactly one image stream of kind 6, the host's stream executor running
		/// "Filter Channel Data" on it; else, for exactly one image set of channel data (modality 4,
		/// kind 2 or 4, a `FrameAcquisition` with events for the focused frame), a
		/// `ChannelDataFilterAlgorithm`. Stored in `*out` unless `out` is null.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Filters every image into a new set (status 0); a refused image ends the run with status
		/// 1 and no output. A frame without a `FrameAcquisition` of its own is filtered with the
		/// set's.
		void compute() override;
		/// The output set of the last `compute`, once.
		OwningDataList takeOutput() override;

		/// One image with its components: the filtered image (on the GPU) and a copy of the
		/// components, which always holds a `ChannelDataLayout` (the default one added when there
		/// was none). Refusals log at level 4 in "ChannelDataFilterAlgorithm" and return a null
		/// image with an empty list; a "filterLength" outside 1 to `kMaximumFilterLength` is refused
		/// before any filter is built. Taps longer than the traces are taken: samples outside the
		/// image count as zero. An even "filterLength" or an invalid "filterType" throws std::invalid_argument
		/// when the filter is built. Thread-safe.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;

		/// Lowpass, Highpass or Bandpass.
		Parameter<Signal::FilterType> filterType;
		/// MHz; used by the high-pass and the band-pass.
		Parameter<double> cutoffFrequencyLower;
		/// MHz; used by the low-pass and the band-pass.
		Parameter<double> cutoffFrequencyUpper;
		/// Number of taps; odd, 1 to `kMaximumFilterLength` and no more than the traces' samples.
		Parameter<int> filterLength;

		/// The current GPU filter (null before the first image): a new object means a rebuild.
		std::shared_ptr<const GPU::ConvolutionFilter1D> cachedFilter() const;
		/// Sampling frequency (Hz) the current filter was built for; 0 before the first build.
		float cachedSamplingFrequency() const;

	private:
		struct Cache;

		/// Pulse frequency (Hz) of the first event of the set's focused frame's acquisition.
		static float getDataPulseFrequency(const SharedImageSet& set);
		/// Receive sampling frequency (Hz) of the first event of the list's acquisition.
		static float getDataSamplingFrequency(const DataComponentList& components);

		/// Rebuilds the filter with the cached sampling frequency once one was built; a
		/// "filterLength" out of its range builds nothing (`processImage` refuses it).
		void onParametersChanged();
		/// Builds the filter for `samplingFrequency` (Hz) and caches it; `lock` holds the cache
		/// mutex. Throws when the taps or the GPU filter cannot be made, leaving the cache as it was.
		void updateFilter(float samplingFrequency, std::unique_lock<std::mutex>& lock) const;

		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<Cache> m_cache;
		/// Handles of the change callbacks on the four parameters, removed by the destructor.
		int m_connections[4] = {-1, -1, -1, -1};
	};
}
