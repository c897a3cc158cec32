#pragma once

#include "bmode/LogCompressionAlgorithm.h"
#include "processing/SaturationWarning.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace Velquari::US
{
	class IqDemodulation;

	/// Turns beamformed RF images (one channel) into B-mode images: IQ demodulation along y
	/// (`IqDemodulation`: mixing at "demodulationFrequency", low-pass filter of 101 taps with its
	/// cutoff there, decimation by "decimationFactor"), then, with "logCompression", the log
	/// compression of `LogCompressionAlgorithm`. Two-channel images are IQ already and are only
	/// log-compressed. The frequencies share one unit (MHz in the user interface); for beamformed
	/// images, fd / fs = 2 f0 dz / c with dz the row spacing.
	class EnvelopeDetectionAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		/// Parameter names.
		static constexpr const char* kSamplingFrequency = "samplingFrequency";
		static constexpr const char* kDemodulationFrequency = "demodulationFrequency";
		static constexpr const char* kDecimationFactor = "decimationFactor";
		static constexpr const char* kLogCompression = "logCompression";
		/// Taps of the low-pass filter.
		static constexpr int kFilterLength = 101;
		/// Low-pass cutoff as a multiple of the demodulation frequency.
		static constexpr double kCutoffFactor = 1.0;
		/// The largest "decimationFactor" (its declared maximum); `processImage` refuses more.
		static constexpr int kMaximumDecimationFactor = 20;

		/// `input` (not owned) may be null for an algorithm used only through `processImage`.
		explicit EnvelopeDetectionAlgorithm(const SharedImageSet* input);
		~EnvelopeDetectionAlgorithm() override;

		/// One image stream of kind 5 or 6: the host's executor running "Envelope Detection"; one
		/// image set of modality 4 and kind 1 to 4: a new algorithm on it. Stored in `*out` unless
		/// `out` is null.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Every image of the input into a new output set (status 0); the first image that fails ends
		/// the run with status 1 and no output, a cancellation with status 8.
		void compute() override;
		OwningDataList takeOutput() override;

		/// One image: the B-mode image (or, without "logCompression", the IQ image) and its
		/// components. Refusals are logged under "EnvelopeDetectionAlgorithm" and return a null image
		/// with an empty list. Thread-safe: the demodulator serialises its own work.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;
		/// Also warns of a demodulation frequency at or above half the sampling frequency, which
		/// `processImage` refuses, and of one that moves the pulse frequency of the input's
		/// acquisition (when it has one) out of the low-pass band.
		void configure(const Properties* p) override;

		Parameter<double> samplingFrequency;
		Parameter<double> demodulationFrequency;
		Parameter<int> decimationFactor;
		Parameter<bool> logCompression;
		Parameter<double> dynamicRange;
		Parameter<double> referenceAmplitude;
		Parameter<bool> normalizeEnvelope;

		/// The demodulator, shared with every `processImage` running.
		std::shared_ptr<const IqDemodulation> demodulator() const;

	private:
		struct Settings;
		Settings settings() const;
		/// Warns, once per reference amplitude, of `above` pixels of `result` clipped to 0 dB.
		void reportAboveReference(const SharedImage& result, const LogCompressionAlgorithm::AboveReference& above,
		                          double referenceAmplitude) const;

		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		/// Guards reading the parameters together and the demodulator pointer.
		mutable std::mutex m_mutex;
		/// Reports pixels clipped to 0 dB by the log compression.
		mutable SaturationWarning m_saturation;
		std::shared_ptr<IqDemodulation> m_demodulator;
	};
}
