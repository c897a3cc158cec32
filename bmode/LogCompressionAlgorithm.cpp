#include "bmode/LogCompressionAlgorithm.h"

#include "bmode/BmodePath.h"
#include "bmode/BmodeSetProcessing.h"
#include "bmode/LogCompressionCpu.h"
#include "bmode/ReferenceAmplitude.h"
#include "bmode/UnmaskedMagnitudes.h"
#include "processing/ChannelDataSetProcessing.h"
#include "processing/EmptyImage.h"
#include "processing/WorkingMemory.h"

#include <imagemath/ImageMath.h>

#include <velquari/Core/Log.h>
#include <velquari/Lib/Mask.h>

#include <velquari/Lib/PixelType.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "LogCompressionAlgorithm";
		constexpr const char* kBadChannels = "Expected 1 or 2 channels, got {}";
		constexpr const char* kBadDynamicRange = "The dynamic range must be positive and finite, got {} dB";
		constexpr const char* kBadReference = "The reference amplitude must be positive and finite, got {}";
		constexpr const char* kNotEvaluated = "The log compression of an image could not be evaluated";
		constexpr const char* kDisplayName = "Log Compression";
		constexpr const char* kAboveReference =
		    "{} of {} pixels lie above the reference amplitude {}, by up to {:.2f} dB, and show as 0 dB, the brightest "
		    "level: set \"referenceAmplitude\" to {} or more to tell them apart; not repeated while it stays {}";

		using namespace ImageMath;

		/// The output holds grey levels or decibels themselves, whatever mapping the input's values had.
		constexpr bool kIdentityMapping = true;

		/// `e` into a new image of element type T, on the CPU where the B-mode path says so (a software
		/// renderer evaluates the expression slower than the CPU evaluation does). Frames are large
		/// and often single slices: the CPU evaluation shares them among threads row by row.
		template <class T, class E>
		std::unique_ptr<SharedImage> evaluate(const ExprBaseTpl<E>& e)
		{
			if (BmodePath::current() == BmodePath::Path::Cpu)
				return evaluateIntoNewImage<T>(capDeviceStrategy(e, DeviceStrategy::CpuOnly), kIdentityMapping,
				                               CpuFork::Rows);
			return evaluateIntoNewImage<T>(e, kIdentityMapping, CpuFork::Rows);
		}

		float floatFromBits(std::uint32_t bits)
		{
			float value;
			std::memcpy(&value, &bits, sizeof value);
			return value;
		}

		/// The decibels of magnitude `m`, clamped, then mapped to 8 bits or kept as float; masked
		/// pixels of `image` are filled and the result carries an `IntensityMask` for the fill.
		template <class M>
		std::shared_ptr<SharedImage> compressMagnitude(const ExprBaseTpl<M>& m, const SharedImage& image,
		                                               const LogCompressionAlgorithm::Parameters& p)
		{
			// Ten times the smallest normal float: log of it stays finite in single precision on the GPU.
			const float magnitudeFloor = floatFromBits(0x02200000u);
			const double dr = p.dynamicRange;
			const auto decibels = (log(max(m, Scalar<float>(magnitudeFloor)) /
			                           Scalar<float>(float(p.referenceAmplitude))) /
			                       Scalar<float>(logf(10.0f))) *
			                      Scalar<float>(20.0f);
			const auto clamped = decibels.clamp(-dr, 0);
			const std::shared_ptr<Mask>& mask = image.mask();

			std::shared_ptr<SharedImage> result;
			if (p.normalizeEnvelope)
			{
				if (!mask)
					result = evaluate<unsigned char>(((clamped + dr) * (255.0 / dr)) + 0.0f);
				else
				{
					const Array<SharedImage const> leaf(&image);
					const auto value = ((clamped + dr) * (254.0 / dr)) + 1.0f;
					result = evaluate<unsigned char>(
					    select(MaskLeaf<Array<SharedImage const>>(leaf, mask) > 0, value, Scalar<double>(0.0)));
					if (result)
						result->setMask(std::make_shared<IntensityMask>(result->descriptor().pixelType, 0.0));
				}
			}
			else if (!mask)
				result = evaluate<float>(clamped);
			else
			{
				const Array<SharedImage const> leaf(&image);
				const float nan = floatFromBits(0x7FC00000u);
				result = evaluate<float>(
				    select(MaskLeaf<Array<SharedImage const>>(leaf, mask) > 0, clamped, Scalar<float>(nan)));
				if (result)
					result->setMask(std::make_shared<IntensityMask>(result->descriptor().pixelType, double(nan)));
			}
			if (!result)
			{
				Log::write(Log::Error, kLogCategory, kNotEvaluated);
				return nullptr;
			}
			result->setModality(image.modality());
			return result;
		}

		/// The pixels of `image` (1 or 2 channels) that the expression leaves unmasked (its mask's
		/// value not 0) and whose magnitude lies above `referenceAmplitude`: those it clips to 0 dB.
		/// An expression evaluates into an image and gives no count (on the GPU neither), hence a
		/// pass of its own where the CPU form does not run.
		LogCompressionAlgorithm::AboveReference pixelsAboveReference(const SharedImage& image, double referenceAmplitude)
		{
			const int channels = image.mem().descriptor().channels;
			if (channels != 1 && channels != 2)
				return {};
			const double reference = double(float(referenceAmplitude));
			LogCompressionAlgorithm::AboveReference above;
			forEachUnmaskedMagnitude(image, [&](double magnitude) { above.addAbove(magnitude, reference); });
			return above;
		}
	}

	LogCompressionAlgorithm::LogCompressionAlgorithm(const SharedImageSet* input)
	    : dynamicRange(kDynamicRange, 50.0, this),
	      referenceAmplitude(kReferenceAmplitude, 1.0, this),
	      normalizeEnvelope(kNormalizeEnvelope, true, this),
	      m_input(input)
	{
		BmodeSetProcessing::setDynamicRangeAttributes(dynamicRange);
		BmodeSetProcessing::setReferenceAmplitudeAttributes(referenceAmplitude);
	}

	LogCompressionAlgorithm::~LogCompressionAlgorithm() = default;

	bool LogCompressionAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const auto accepts = [](const SharedImageSet& set) {
			const std::shared_ptr<SharedImage> first = set.get(0);
			return first && (first->descriptor().channels == 1 || first->descriptor().channels == 2);
		};
		return BmodeSetProcessing::createCompatible(
		    data, out, kDisplayName, accepts,
		    [](const SharedImageSet* set) -> Algorithm* { return new LogCompressionAlgorithm(set); });
	}

	void LogCompressionAlgorithm::compute()
	{
		setStatus(Error);
		setStatus(BmodeSetProcessing::processSet(m_input, *this, m_progress, kLogCategory, kDisplayName, m_output));
	}

	OwningDataList LogCompressionAlgorithm::takeOutput() { return ChannelDataSetProcessing::takeOutput(m_output); }

	SequentialImageProcessor::Result LogCompressionAlgorithm::processImage(std::shared_ptr<SharedImage> image,
	                                                                       const DataComponentList& components) const
	{
		Parameters p;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			p = Parameters{dynamicRange.value(), referenceAmplitude.value(), normalizeEnvelope.value()};
		}
		if (!image)
			return {nullptr, DataComponentList()};
		AboveReference above;
		std::shared_ptr<SharedImage> result = logCompression(*image, p, &above);
		if (!result)
			return {nullptr, DataComponentList()};
		reportAboveReference(m_saturation, kLogCategory, above, result->descriptor().pixelCount(), p.referenceAmplitude);
		const ImageDescriptor descriptor = result->descriptor();
		return {std::move(result), BmodeSetProcessing::setFrameGeometryPixelType(components, descriptor)};
	}

	void LogCompressionAlgorithm::reportAboveReference(SaturationWarning& warning, const char* category,
	                                                   const AboveReference& above, std::uint64_t pixels,
	                                                   double referenceAmplitude)
	{
		const std::string setting = fmt::format("{}", referenceAmplitude);
		if (above.pixels == 0 || !warning.reportFor(setting))
			return;
		const double decibels = 20 * std::log10(above.largestMagnitude / double(float(referenceAmplitude)));
		// The value that clips none of them, as a configuration reads it back.
		Log::write(Log::Warning, category, kAboveReference, above.pixels, pixels, setting, decibels,
		           referenceAtOrAbove(above.largestMagnitude), setting);
	}

	bool LogCompressionAlgorithm::validParameters(const Parameters& p)
	{
		const float reference = float(p.referenceAmplitude);
		return p.dynamicRange > 0 && std::isfinite(p.dynamicRange) && reference > 0 && std::isfinite(reference);
	}

	std::shared_ptr<SharedImage> LogCompressionAlgorithm::logCompression(const SharedImage& image,
	                                                                     const Parameters& parameters,
	                                                                     AboveReference* aboveReference)
	{
		const int channels = image.descriptor().channels;
		if (channels != 1 && channels != 2)
		{
			Log::write(Log::Error, kLogCategory, kBadChannels, channels);
			return nullptr;
		}
		if (const std::string empty = emptyImageRefusal(image.descriptor()); !empty.empty())
		{
			Log::write(Log::Error, kLogCategory, "{}", empty);
			return nullptr;
		}
		// The compressed image (at most a float per pixel) and the magnitudes it is made from.
		if (const std::string refusal = imageStepMemoryRefusal(
		        saturatingProduct(image.descriptor().pixelCount(), 8), "Compressing", image.descriptor(), kSmallerImagesRemedy);
		    !refusal.empty())
		{
			Log::write(Log::Error, kLogCategory, "{}", refusal);
			return nullptr;
		}
		// A stored configuration may hold any value; these would divide by zero or give NaN images.
		if (!(parameters.dynamicRange > 0) || !std::isfinite(parameters.dynamicRange))
		{
			Log::write(Log::Error, kLogCategory, kBadDynamicRange, parameters.dynamicRange);
			return nullptr;
		}
		// The reference enters the expression in single precision.
		const float reference = float(parameters.referenceAmplitude);
		if (!(reference > 0) || !std::isfinite(reference))
		{
			Log::write(Log::Error, kLogCategory, kBadReference, parameters.referenceAmplitude);
			return nullptr;
		}
		// Unmasked float envelopes on the CPU path (every frame of the B-mode chain there): one pass.
		if (BmodePath::current() == BmodePath::Path::Cpu && LogCompressionCpu::applies(image))
			if (std::shared_ptr<SharedImage> result = LogCompressionCpu::compress(image, parameters, aboveReference))
				return result;
		const Array<SharedImage const> leaf(&image);
		std::shared_ptr<SharedImage> result = channels == 1
		                                          ? compressMagnitude(abs(leaf), image, parameters)
		                                          : compressMagnitude(sqrt(channelSum(pow2(leaf))), image, parameters);
		if (result && aboveReference)
			*aboveReference = pixelsAboveReference(image, parameters.referenceAmplitude);
		return result;
	}
}
