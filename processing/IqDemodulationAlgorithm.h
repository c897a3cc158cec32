#pragma once

#include "model/FrameAcquisition.h"
#include "processing/MegahertzParameter.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace Velquari::US
{
	namespace GPU
	{
		class IqDemodulation;
	}

	/// Converts RF data (one channel, int16 or float) into IQ data (two channels) on the GPU,
	/// decimating along fast time (`GPU::IqDemodulation`, low-pass cutoff at the demodulation
	/// frequency, 101 taps).
	///
	/// For channel data the sampling frequency and the demodulation frequency default to the
	/// receive sampling frequency and the transmit pulse frequency of the acquisition's first
	/// event; other data needs both parameters. Both parameters are in MHz, as their ranges say;
	/// a value above the range is taken as hertz (configurations saved in hertz read alike). With a decimation factor D other than 1 every
	/// output image carries a copy of its acquisition whose receive sampling frequencies are
	/// divided by D (start and end times unchanged), so that later steps see the decimated rate.
	/// Fast time is the y axis unless a `ChannelDataLayout` says otherwise; `compute` lends a frame
	/// without an acquisition or a layout of its own the set's, as files keep them.
	class IqDemodulationAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		/// Parameter names.
		static constexpr const char* kSamplingFrequency = "samplingFrequency";
		static constexpr const char* kDemodulationFrequency = "demodulationFrequency";
		static constexpr const char* kDecimationFactor = "decimationFactor";
		/// Taps of the low-pass filter.
		static constexpr int kFilterLength = 101;
		/// Low-pass cutoff as a multiple of the demodulation frequency.
		static constexpr double kCutoffFactor = 1.0;
		/// The largest "decimationFactor" (its declared maximum); `processImage` refuses more.
		static constexpr int kMaximumDecimationFactor = 20;

		/// `imageSet` (not owned) may be null for an algorithm used only through `processImage`.
		explicit IqDemodulationAlgorithm(const SharedImageSet* imageSet);
		~IqDemodulationAlgorithm() override;

		/// For a list holding exactly one image stream of kind 6 (channel data), the host's stream
		/// executor running "IQ Demodulation" on it; else an `IqDemodulationAlgorithm` for a list
		/// holding exactly one image set of modality 4 and kind 1 to 4 whose first image has one
		/// channel (it need not carry an acquisition). Stored in `*out` unless `out` is null.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Demodulates every image of the input, each with its own component list, into a new set
		/// (status 0); a frame without an acquisition of its own is demodulated with the set's. A
		/// refused image ends the run with status 1 and no output, a cancellation with status 8; the
		/// exceptions of `processImage` leave it with status 1.
		void compute() override;
		/// The output set of the last `compute`, once.
		OwningDataList takeOutput() override;

		/// One image with its components: the IQ image (on the GPU) and a copy of the components,
		/// whose `FrameAcquisition` is the decimated one for channel data and a factor other than 1.
		/// Refusals log at level 4 in "IqDemodulationAlgorithm" and return a null image with an
		/// empty list, a "decimationFactor" above `kMaximumDecimationFactor` among them. Throws
		/// std::invalid_argument "Invalid axis" when the layout holds no fast time, and "Decimation
		/// factor must be positive" for a factor below 1. Thread-safe.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;

		/// MHz (0.01 to 200); when set, replaces the acquisition's receive sampling frequency.
		MegahertzParameter samplingFrequency;
		/// MHz (0.01 to 50); when set, replaces the acquisition's transmit pulse frequency.
		MegahertzParameter demodulationFrequency;
		/// Output samples are every D-th input sample along fast time.
		Parameter<int> decimationFactor;

		/// The demodulator; its `signals()` show reuse and rebuilds.
		const GPU::IqDemodulation& demodulation() const;

		/// `acquisition` with every event's receive sampling frequency divided by `factor`.
		static FrameAcquisition decimatedAcquisition(const FrameAcquisition& acquisition, int factor);

	private:
		struct Cache;
		struct Settings;

		/// Reads the parameters and the acquisition's frequencies and refreshes the cached input
		/// acquisition, under the cache mutex; a non-empty `refusal` tells why the image is refused.
		Settings settingsFor(const DataComponentList& components) const;
		/// The decimated acquisition of `acquisition`, cached while the acquisition seen under
		/// `generation` is the cached input acquisition.
		FrameAcquisition cachedDecimatedAcquisition(const FrameAcquisition& acquisition, int factor,
		                                            std::uint64_t generation) const;

		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<Cache> m_cache;
	};
}
