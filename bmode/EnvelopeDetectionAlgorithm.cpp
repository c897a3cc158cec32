/*
 * Turns beamformed RF images into B-mode images, one image at a time. The constructor sets
 * parameter defaults and ranges. configure only warns about an aliased carrier or echoes pushed
 * outside the low-pass band. compute runs processImage over the input set through
 * BmodeSetProcessing. processImage takes one locked snapshot of the settings and checks it. It
 * then either log-compresses IQ input directly, tries the fused CPU demodulate-and-compress pass,
 * or demodulates and then compresses as separate steps. Every result passes through
 * reportAboveReference and setFrameGeometryPixelType.
 */
#include "bmode/EnvelopeDetectionAlgorithm.h"

#include "bmode/BmodeSetProcessing.h"
#include "bmode/IqDemodulation.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "model/FrameAcquisition.h"
#include "processing/ChannelDataSetProcessing.h"
#include "processing/EmptyImage.h"
#include "processing/WorkingMemory.h"

#include <velquari/Core/Log.h>
#include <velquari/Lib/PixelType.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "EnvelopeDetectionAlgorithm";
		constexpr const char* kNoDemodulator = "Filter not instantiated, cannot compute";
		constexpr const char* kNoOutput = "Filter did not produce an output";
		constexpr const char* kBadFrequency = "The {} must be positive and finite, got {}";
		constexpr const char* kDecimationTooLarge = "\"decimationFactor\" is {}, above its maximum of {}";
		constexpr const char* kDisplayName = "Envelope Detection";
		constexpr const char* kAliasedCarrier =
		    "The demodulation frequency {} MHz is at or above half the sampling frequency {} MHz: the carrier "
		    "cannot be told from its alias";

		constexpr const char* kEchoesOutsideTheBand =
		    "The demodulation frequency {} MHz moves the echoes of the acquisition's {} MHz pulses to {} MHz, "
		    "outside the low-pass band below {} MHz: the envelope comes out close to zero";

		/// A carrier at or above the Nyquist frequency: mixing with it gives no envelope.
		bool aliased(double samplingFrequency, double demodulationFrequency)
		{
			// Exactly half counts as aliased. For example, fs 100 with fd 50 is refused, while the
			// defaults of 100 and 3.5 pass.
			return demodulationFrequency >= samplingFrequency / 2;
		}

		/// The pulse frequency (MHz) of the acquisition `input`'s first image or the set carries, if any.
		std::optional<double> pulseFrequency(const SharedImageSet* input)
		{
			// A null or empty set gives no frequency, so configure skips its band check.
			if (!input || input->size() == 0)
				return std::nullopt;
			const DataComponentList& own = input->get(0)->components();
			// The first image's own components are searched before the set's, so an acquisition on
			// the image wins. Only a positive pulse frequency counts, and it is divided by 1e6:
			// 5e6 gives 5 MHz.
			for (const DataComponentList* components : {&own, &input->components()})
				if (const auto* acquisition = dynamic_cast<const US::FrameAcquisition*>(components->byId("FrameAcquisition")))
					if (acquisition->frameParameters() && acquisition->frameParameters()->pulseFrequency > 0)
						return acquisition->frameParameters()->pulseFrequency / 1e6;
			return std::nullopt;
		}

		// The refusal form: a null image with an empty component list.
		SequentialImageProcessor::Result refused() { return {nullptr, DataComponentList()}; }

		constexpr const char* kDecimationRemedy =
		    "raise \"decimationFactor\" or give it smaller images (fewer channels, samples or events per frame)";

		/// Why envelope detection of an RF image of `rf` cannot run now. Its working memory: a copy of
		/// the RF samples it reads (channel 0, or with the samples that hold no value masked) and
		/// their validity, and for every kept row the filter's float I and Q, the IQ samples and the
		/// compressed value. Empty when it fits.
		std::string memoryRefusal(const ImageDescriptor& rf, int decimationFactor)
		{
			// Rows kept are rounded up: a height of 1000 with factor 3 keeps 334. Negative extents
			// count as 0.
			const std::uint64_t keptRows =
			    (std::uint64_t(std::max(rf.height, 0)) + std::uint64_t(decimationFactor) - 1) / std::uint64_t(decimationFactor);
			const std::uint64_t keptPixels = saturatingProduct(
			    saturatingProduct(std::uint64_t(std::max(rf.width, 0)), keptRows), std::uint64_t(std::max(rf.slices, 0)));
			const std::uint64_t perKeptPixel = 8 + 2 * std::uint64_t(std::max(pixelTypeSize(rf.pixelType), 1)) + 4;
			ImageDescriptor channelZero = rf;
			channelZero.channels = 1;
			// The channel-zero copy is counted at one channel, plus one validity byte per pixel.
			const std::uint64_t rfCopies = saturatingSum(imageBytes(channelZero), rf.pixelCount());
			// The limit itself is applied by imageStepMemoryRefusal; an empty string means the
			// step fits.
			return imageStepMemoryRefusal(saturatingSum(rfCopies, saturatingProduct(keptPixels, perKeptPixel)),
			                              "Detecting the envelope of", rf, kDecimationRemedy);
		}
	}

	// One snapshot of every parameter, so that a single processImage call never mixes two
	// configurations.
	struct EnvelopeDetectionAlgorithm::Settings
	{
		double samplingFrequency;
		double demodulationFrequency;
		int decimationFactor;
		bool logCompression;
		LogCompressionAlgorithm::Parameters compression;
		std::shared_ptr<const IqDemodulation> demodulator;
	};

	EnvelopeDetectionAlgorithm::EnvelopeDetectionAlgorithm(const SharedImageSet* input)
	    : samplingFrequency(kSamplingFrequency, 100.0, this),
	      demodulationFrequency(kDemodulationFrequency, 3.5, this),
	      decimationFactor(kDecimationFactor, 1, this),
	      logCompression(kLogCompression, true, this),
	      dynamicRange(LogCompressionAlgorithm::kDynamicRange, 50.0, this),
	      referenceAmplitude(LogCompressionAlgorithm::kReferenceAmplitude, 1.0, this),
	      normalizeEnvelope(LogCompressionAlgorithm::kNormalizeEnvelope, true, this),
	      m_input(input),
	      m_demodulator(std::make_shared<IqDemodulation>())
	{
		// These ranges allow fd of at least fs / 2 (for example fs 0.01 with fd 50), so aliasing
		// is checked again in configure and processImage.
		samplingFrequency.setAttribute("suffix", "MHz");
		samplingFrequency.setAttribute("decimals", "3");
		samplingFrequency.setAttribute("min", "0.01");
		samplingFrequency.setAttribute("max", "200");
		demodulationFrequency.setAttribute("suffix", "MHz");
		demodulationFrequency.setAttribute("decimals", "3");
		demodulationFrequency.setAttribute("min", "0.01");
		demodulationFrequency.setAttribute("max", "50");
		decimationFactor.setAttribute("min", "1");
		// Taken from the constant so that the declared maximum and processImage's refusal agree.
		decimationFactor.setAttribute("max", std::to_string(kMaximumDecimationFactor));
		BmodeSetProcessing::setDynamicRangeAttributes(dynamicRange);
		BmodeSetProcessing::setReferenceAmplitudeAttributes(referenceAmplitude);
	}

	void EnvelopeDetectionAlgorithm::configure(const Properties* p)
	{
		// The base class applies the properties first, so settings() reads the new values.
		Algorithm::configure(p);
		const Settings s = settings();
		if (aliased(s.samplingFrequency, s.demodulationFrequency))
		{
			Log::write(Log::Warning, kLogCategory, kAliasedCarrier, s.demodulationFrequency, s.samplingFrequency);
			// An aliased carrier ends the checks: processImage refuses it anyway, so the band test
			// would add nothing.
			return;
		}
		// Mixing moves the pulse frequency f0 to |f0 - fd|, which the low-pass filter must pass.
		if (const std::optional<double> f0 = pulseFrequency(m_input))
		{
			// With f0 5 and fd 3.5, the echoes move to 1.5, below the 3.5 cutoff, and there is no
			// warning. With f0 10 they move to 6.5 and it warns, but the configuration still
			// stands.
			const double moved = std::abs(*f0 - s.demodulationFrequency);
			const double cutoff = kCutoffFactor * s.demodulationFrequency;
			if (moved >= cutoff)
				Log::write(Log::Warning, kLogCategory, kEchoesOutsideTheBand, s.demodulationFrequency, *f0, moved, cutoff);
		}
	}

	EnvelopeDetectionAlgorithm::~EnvelopeDetectionAlgorithm() = default;

	bool EnvelopeDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		// Every set is accepted; the modality and kind tests of BmodeSetProcessing are the only
		// filter.
		return BmodeSetProcessing::createCompatible(
		    data, out, kDisplayName, [](const SharedImageSet&) { return true; },
		    [](const SharedImageSet* set) -> Algorithm* { return new EnvelopeDetectionAlgorithm(set); });
	}

	void EnvelopeDetectionAlgorithm::compute()
	{
		// The status reads Error until processSet returns its own.
		setStatus(Error);
		setStatus(BmodeSetProcessing::processSet(m_input, *this, m_progress, kLogCategory, kDisplayName, m_output));
	}

	OwningDataList EnvelopeDetectionAlgorithm::takeOutput() { return ChannelDataSetProcessing::takeOutput(m_output); }

	std::shared_ptr<const IqDemodulation> EnvelopeDetectionAlgorithm::demodulator() const
	{
		// Returns a shared owner, so the demodulator outlives the caller's use of it.
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_demodulator;
	}

	void EnvelopeDetectionAlgorithm::reportAboveReference(const SharedImage& result,
	                                                      const LogCompressionAlgorithm::AboveReference& above,
	                                                      double referenceAmplitude) const
	{
		LogCompressionAlgorithm::reportAboveReference(m_saturation, kLogCategory, above,
		                                              result.descriptor().pixelCount(), referenceAmplitude);
	}

	EnvelopeDetectionAlgorithm::Settings EnvelopeDetectionAlgorithm::settings() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// All seven parameters and the demodulator pointer are read under one lock, against a
		// concurrent configure.
		return Settings{samplingFrequency.value(),
		                demodulationFrequency.value(),
		                decimationFactor.value(),
		                logCompression.value(),
		                {dynamicRange.value(), referenceAmplitude.value(), normalizeEnvelope.value()},
		                m_demodulator};
	}

	SequentialImageProcessor::Result EnvelopeDetectionAlgorithm::processImage(std::shared_ptr<SharedImage> image,
	                                                                          const DataComponentList& components) const
	{
		const Settings s = settings();
		if (!s.demodulator)
		{
			Log::write(Log::Error, kLogCategory, kNoDemodulator);
			return refused();
		}
		// A null image is refused without a log, unlike every other refusal here.
		if (!image)
			return refused();
		if (const std::string empty = emptyImageRefusal(image->descriptor()); !empty.empty())
		{
			Log::write(Log::Error, kLogCategory, "{}", empty);
			return refused();
		}
		// Two channels are IQ already; of RF with three or more, channel 0 is demodulated.
		if (image->descriptor().channels == 2)
		{
			// IQ input skips the frequency, decimation and memory checks. It is compressed even
			// when "logCompression" is off.
			LogCompressionAlgorithm::AboveReference above;
			std::shared_ptr<SharedImage> result = LogCompressionAlgorithm::logCompression(*image, s.compression, &above);
			if (!result)
				return refused();
			reportAboveReference(*result, above, s.compression.referenceAmplitude);
			result->setModality(image->modality());
			const ImageDescriptor descriptor = result->descriptor();
			// The descriptor is copied before the result is moved into the returned pair.
			return {std::move(result), BmodeSetProcessing::setFrameGeometryPixelType(components, descriptor)};
		}
		// A stored configuration may hold any value; these would give NaN carriers and taps.
		for (const auto& [name, value] : {std::pair{"sampling frequency", s.samplingFrequency},
		                                  std::pair{"demodulation frequency", s.demodulationFrequency}})
			if (!(value > 0) || !std::isfinite(value))
			{
				// `!(value > 0)` also refuses NaN, for which every comparison is false; infinity
				// passes it and is caught by isfinite.
				Log::write(Log::Error, kLogCategory, kBadFrequency, name, value);
				return refused();
			}
		// configure only warned about this; here the image is refused.
		if (aliased(s.samplingFrequency, s.demodulationFrequency))
		{
			Log::write(Log::Error, kLogCategory, kAliasedCarrier, s.demodulationFrequency, s.samplingFrequency);
			return refused();
		}
		// Only the upper bound is checked here. Factors below 1 are refused, with their own log,
		// inside IqDemodulation::demodulate.
		if (s.decimationFactor > kMaximumDecimationFactor)
		{
			Log::write(Log::Error, kLogCategory, kDecimationTooLarge, s.decimationFactor, kMaximumDecimationFactor);
			return refused();
		}
		// max(…, 1) keeps memoryRefusal's divisor positive for a factor of 0 or less.
		if (const std::string refusal = memoryRefusal(image->descriptor(), std::max(s.decimationFactor, 1));
		    !refusal.empty())
		{
			Log::write(Log::Error, kLogCategory, "{}", refusal);
			return refused();
		}

		// Where the CPU form runs, demodulation and log compression take one pass over the frame.
		LogCompressionAlgorithm::AboveReference above;
		// demodulateAndCompress returns null unless the CPU path is chosen and the image suits the
		// CPU form. The image then falls through to the separate steps below, with `above` still
		// untouched.
		if (s.logCompression && LogCompressionAlgorithm::validParameters(s.compression))
			if (std::shared_ptr<SharedImage> result =
			        s.demodulator->demodulateAndCompress(*image, s.samplingFrequency, s.demodulationFrequency,
			                                             s.decimationFactor, kCutoffFactor, kFilterLength, s.compression,
			                                             &above))
			{
				reportAboveReference(*result, above, s.compression.referenceAmplitude);
				result->setModality(image->modality());
				const ImageDescriptor descriptor = result->descriptor();
				return {std::move(result), BmodeSetProcessing::setFrameGeometryPixelType(components, descriptor)};
			}

		// A copy of the image: the GL copy the demodulation makes of it stays with the copy.
		const std::shared_ptr<SharedImage> copy = image->clone(true);
		// demodulate picks the CPU or the GL form itself and logs its own reason before returning
		// null.
		std::shared_ptr<SharedImage> iq = s.demodulator->demodulate(*copy, s.samplingFrequency, s.demodulationFrequency,
		                                                            s.decimationFactor, kCutoffFactor, kFilterLength);
		if (!iq)
		{
			Log::write(Log::Error, kLogCategory, kNoOutput);
			return refused();
		}
		if (!s.logCompression)
		{
			iq->setModality(image->modality());
			// Without compression, the components come back as given, so the frame geometry keeps
			// the RF pixel type, unlike in the compressed branches.
			return {std::move(iq), components};
		}
		// Also reached with compression on but parameters that fail validParameters; a null result
		// from logCompression is refused.
		std::shared_ptr<SharedImage> result = LogCompressionAlgorithm::logCompression(*iq, s.compression, &above);
		if (!result)
			return refused();
		reportAboveReference(*result, above, s.compression.referenceAmplitude);
		// Each branch carries the input's modality over to the output image.
		result->setModality(image->modality());
		const ImageDescriptor descriptor = result->descriptor();
		return {std::move(result), BmodeSetProcessing::setFrameGeometryPixelType(components, descriptor)};
	}
}
