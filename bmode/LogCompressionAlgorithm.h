#pragma once

#include "processing/SaturationWarning.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Velquari::US
{
	/// Turns echo amplitudes (RF with one channel, IQ with two, or an envelope) into B-mode images:
	/// 20 log10(magnitude / "referenceAmplitude") clamped to [-"dynamicRange", 0] dB, either mapped
	/// to 8 bits (0 to 255) or kept as float decibels. An input with a mask gives masked pixels 0
	/// (8-bit; valid pixels are then 1 to 255) or NaN (float) and an `IntensityMask` for that value.
	/// The work is image math: on the GPU when the calling thread has a GL context, else on the CPU.
	class LogCompressionAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		/// Parameter names.
		static constexpr const char* kDynamicRange = "dynamicRange";
		static constexpr const char* kReferenceAmplitude = "referenceAmplitude";
		static constexpr const char* kNormalizeEnvelope = "normalizeEnvelope";

		/// The pixels whose magnitude lies above the reference amplitude: those clipped to 0 dB.
		struct AboveReference
		{
			std::uint64_t pixels = 0;
			/// The largest magnitude among them; 0 without any.
			double largestMagnitude = 0;

			void add(double magnitude)
			{
				++pixels;
				largestMagnitude = magnitude > largestMagnitude ? magnitude : largestMagnitude;
			}
			/// `add`s `magnitude` if it lies above `reference`, the reference amplitude in single
			/// precision: the comparison the decibels make (magnitude over it above 1). NaN is not.
			void addAbove(double magnitude, double reference)
			{
				if (magnitude > reference)
					add(magnitude);
			}
			void add(const AboveReference& other)
			{
				pixels += other.pixels;
				largestMagnitude = other.largestMagnitude > largestMagnitude ? other.largestMagnitude : largestMagnitude;
			}
		};

		/// What one image is compressed with.
		struct Parameters
		{
			/// dB, positive and finite.
			double dynamicRange = 50.0;
			/// In the unit of the input values; positive and finite.
			double referenceAmplitude = 1.0;
			/// 8-bit output when set, float decibels otherwise.
			bool normalizeEnvelope = true;
		};

		/// `input` (not owned) may be null for an algorithm used only through `processImage`.
		explicit LogCompressionAlgorithm(const SharedImageSet* input);
		~LogCompressionAlgorithm() override;

		/// One image stream of kind 5 or 6: the host's executor running "Log Compression"; one image
		/// set of modality 4 and kind 1 to 4 whose first image has 1 or 2 channels (an empty set is
		/// not compatible): a new algorithm on it. Stored in `*out` unless `out` is null.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Every image of the input into a new output set (status 0); the first image that fails
		/// ends the run with status 1 and no output, a cancellation with status 8.
		void compute() override;
		OwningDataList takeOutput() override;

		/// The compressed image and `components` whose first frame geometry reports the output's
		/// pixel type and one channel. Images with other than 1 or 2 channels are refused (logged
		/// under "LogCompressionAlgorithm"): null image, empty list. Pixels above the reference
		/// amplitude, which show as 0 dB, are counted and reported with a warning (once per
		/// reference amplitude, `reportAboveReference`). Thread-safe.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;

		/// The compression of `image` (1 or 2 channels), with the input's modality; null, logged
		/// under "LogCompressionAlgorithm", for another channel count, a dynamic range or reference
		/// amplitude that is not positive and finite, or an expression that cannot be evaluated.
		/// `aboveReference`, when given, receives the pixels not masked whose magnitude lies above
		/// the reference amplitude in single precision (those clipped to 0 dB), counted by the pass
		/// that compresses where the CPU form runs; untouched when the result is null.
		static std::shared_ptr<SharedImage> logCompression(const SharedImage& image, const Parameters& parameters,
		                                                   AboveReference* aboveReference = nullptr);

		/// Whether `logCompression` takes `parameters`: a dynamic range and a reference amplitude (in
		/// single precision) positive and finite. Logs nothing.
		static bool validParameters(const Parameters& parameters);

		/// Warns in `category`, unless `warning` did for this reference amplitude already, that
		/// `above` of `pixels` pixels lie above it and by how many dB at most, and the
		/// "referenceAmplitude" that clips none of them (`referenceAtOrAbove` of the largest).
		static void reportAboveReference(SaturationWarning& warning, const char* category, const AboveReference& above,
		                                 std::uint64_t pixels, double referenceAmplitude);

		Parameter<double> dynamicRange;
		Parameter<double> referenceAmplitude;
		Parameter<bool> normalizeEnvelope;

	private:
		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		/// Guards reading the three parameters together in `processImage`.
		mutable std::mutex m_mutex;
		mutable SaturationWarning m_saturation;
	};
}
