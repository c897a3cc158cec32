#include "processing/ChannelDataFilterAlgorithm.h"

#include "model/ChannelData.h"
#include "processing/ChannelDataSetProcessing.h"
#include "processing/EmptyImage.h"
#include "processing/SaturationWarning.h"
#include "processing/WorkingMemory.h"
#include "processing/gpu/ConvolutionFilter1D.h"

#include <fmt/format.h>
#include <velquari/CUDA/DeviceBufferPool.h>
#include <velquari/Core/Log.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "ChannelDataFilterAlgorithm";
		constexpr const char* kNotChannelDataSet = "imageSet does not represent channel data";
		constexpr const char* kSetWithoutEvents =
		    "imageSet's FrameAcquisition has no events: the pulse frequency of the data is unknown";
		constexpr const char* kNoInput = "No input image given";
		constexpr const char* kImageFailed = "Error while filtering image {} of {}";
		constexpr const char* kNoImage = "No image to filter";
		constexpr const char* kShiftOrScale = "Input image has shift or scale applied. This is not supported.";
		constexpr const char* kNoAcquisition =
		    "The data components hold no FrameAcquisition: the sampling frequency of the data is unknown";
		constexpr const char* kNoEvents = "The FrameAcquisition has no events: the sampling frequency of the data is unknown";
		constexpr const char* kBadSamplingFrequency =
		    "Invalid sampling frequency of the data: {} Hz (expected a positive, finite value)";
		constexpr const char* kNotInstantiated = "Filter not instantiated, cannot compute";
		constexpr const char* kFilterLengthOutOfRange = "\"filterLength\" is {}: a filter has 1 to {} taps";
		constexpr const char* kNoOutput = "Filter did not produce an output";
		constexpr const char* kSaturated =
		    "{} of {} samples of the filtered image reached the ends of its integer range and were clipped: the "
		    "filter's gain takes the traces beyond it; filter float channel data, or change \"filterType\", "
		    "\"cutoffFrequencyLower\", \"cutoffFrequencyUpper\" or \"filterLength\" (now {}); not repeated "
		    "while they stay so";
		constexpr const char* kFilterTypeValues = "Lowpass,Highpass,Bandpass";
		/// The host's type number of enumeration parameters shown as a list of "values".
		constexpr int kEnumerationParameterType = 8;
		/// The last part of the menu path, under which the stream executor finds the algorithm.
		constexpr const char* kDisplayName = "Filter Channel Data";
		constexpr double kHzPerMHz = 1e6;

		SequentialImageProcessor::Result refuse(const std::string& message)
		{
			return ChannelDataSetProcessing::refuse(kLogCategory, message);
		}

		/// The name "filterType" shows for `type` (its place in kFilterTypeValues); the number for
		/// one it does not list.
		std::string filterTypeName(Signal::FilterType type)
		{
			switch (type)
			{
				case Signal::FilterType::Lowpass: return "Lowpass";
				case Signal::FilterType::Highpass: return "Highpass";
				case Signal::FilterType::Bandpass: return "Bandpass";
			}
			return std::to_string(static_cast<int>(type));
		}

		bool lengthInRange(int length)
		{
			return length >= 1 && length <= ChannelDataFilterAlgorithm::kMaximumFilterLength;
		}

		/// Channel data whose focused frame's acquisition has at least one event.
		bool hasEvents(const SharedImageSet& set) { return !getFrameAcquisition(set, -1).events().empty(); }
	}

	/// Lock order: the cache mutex is the only lock of the algorithm; nothing else is locked while
	/// it is held except the parameters' own value locks.
	struct ChannelDataFilterAlgorithm::Cache
	{
		/// First: keeps the device-buffer pool active while the filter below lives.
		CUDA::DeviceBufferPool::ActivationGuard guard;
		std::mutex mutex;
		/// Hz; 0 while no filter was built.
		float samplingFrequency = 0;
		std::shared_ptr<const GPU::ConvolutionFilter1D> filter;
		/// Thread-safe on its own; not guarded by the mutex.
		SaturationWarning saturation;
	};

	ChannelDataFilterAlgorithm::ChannelDataFilterAlgorithm(const SharedImageSet* imageSet)
	    : filterType(kFilterType, Signal::FilterType::Bandpass, this),
	      cutoffFrequencyLower(kCutoffFrequencyLower, 1.0, this),
	      cutoffFrequencyUpper(kCutoffFrequencyUpper, 4.0, this),
	      filterLength(kFilterLength, 51, this),
	      m_input(imageSet),
	      m_cache(std::make_unique<Cache>())
	{
		if (!imageSet || !isChannelData(*imageSet, -1))
			throw std::invalid_argument(kNotChannelDataSet);
		if (!hasEvents(*imageSet))
			throw std::invalid_argument(kSetWithoutEvents);

		filterLength.setAttribute("min", "1");
		filterLength.setAttribute("max", std::to_string(kMaximumFilterLength));
		filterType.setAttribute("values", kFilterTypeValues);
		filterType.setType(kEnumerationParameterType);
		for (Parameter<double>* cutoff : {&cutoffFrequencyLower, &cutoffFrequencyUpper})
		{
			cutoff->setAttribute("suffix", "MHz");
			cutoff->setAttribute("decimals", "3");
			cutoff->setAttribute("min", "0.01");
			cutoff->setAttribute("max", "50");
		}

		// The band around the pulse frequency; set before the callbacks exist, so nothing is built.
		const double pulseFrequencyMHz = getDataPulseFrequency(*imageSet) / kHzPerMHz;
		cutoffFrequencyLower.setValue(0.25 * pulseFrequencyMHz);
		cutoffFrequencyUpper.setValue(1.75 * pulseFrequencyMHz);

		const auto changed = [this] { onParametersChanged(); };
		m_connections[0] = filterType.onChanged(changed);
		m_connections[1] = cutoffFrequencyLower.onChanged(changed);
		m_connections[2] = cutoffFrequencyUpper.onChanged(changed);
		m_connections[3] = filterLength.onChanged(changed);
	}

	ChannelDataFilterAlgorithm::~ChannelDataFilterAlgorithm()
	{
		filterType.removeOnChanged(m_connections[0]);
		cutoffFrequencyLower.removeOnChanged(m_connections[1]);
		cutoffFrequencyUpper.removeOnChanged(m_connections[2]);
		filterLength.removeOnChanged(m_connections[3]);
	}

	bool ChannelDataFilterAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const auto accepts = [](const SharedImageSet& set) {
			return (set.kind() == 2 || set.kind() == 4) && isChannelData(set, -1) && hasEvents(set);
		};
		return ChannelDataSetProcessing::createCompatible<ChannelDataFilterAlgorithm>(data, out, kDisplayName, accepts);
	}

	void ChannelDataFilterAlgorithm::compute()
	{
		setStatus(Error);
		ChannelDataSetProcessing::Run run{kLogCategory, kNoInput, kImageFailed};
		run.addSetComponents = false;
		// A frame without an acquisition or a layout of its own is described by the set's; they
		// are lent for the sampling frequency and the fast-time axis only and not copied into the
		// frame's result.
		ChannelDataSetProcessing::lendSetDescription(m_input, run);
		setStatus(ChannelDataSetProcessing::processSet(m_input, *this, m_progress, run, m_output));
	}

	OwningDataList ChannelDataFilterAlgorithm::takeOutput() { return ChannelDataSetProcessing::takeOutput(m_output); }

	float ChannelDataFilterAlgorithm::getDataPulseFrequency(const SharedImageSet& set)
	{
		return float(getFrameAcquisition(set, -1).events().at(0).transmit.pulseFrequency);
	}

	float ChannelDataFilterAlgorithm::getDataSamplingFrequency(const DataComponentList& components)
	{
		return float(getFrameAcquisition(components).events().at(0).receive.samplingFrequency);
	}

	void ChannelDataFilterAlgorithm::updateFilter(float samplingFrequency, std::unique_lock<std::mutex>& lock) const
	{
		if (!lock.owns_lock())
			throw std::logic_error("ChannelDataFilterAlgorithm::updateFilter needs the cache mutex");
		const TypedImage<float> taps = Signal::createFirFilter(
		    filterType.value(), samplingFrequency, float(cutoffFrequencyLower.value() * kHzPerMHz),
		    float(cutoffFrequencyUpper.value() * kHzPerMHz), filterLength.value(), 0);
		m_cache->filter = std::make_shared<const GPU::ConvolutionFilter1D>(taps);
		m_cache->samplingFrequency = samplingFrequency;
	}

	void ChannelDataFilterAlgorithm::onParametersChanged()
	{
		std::unique_lock<std::mutex> lock(m_cache->mutex);
		if (m_cache->samplingFrequency != 0 && lengthInRange(filterLength.value()))
			updateFilter(m_cache->samplingFrequency, lock);
	}

	SequentialImageProcessor::Result ChannelDataFilterAlgorithm::processImage(std::shared_ptr<SharedImage> image,
	                                                                          const DataComponentList& components) const
	{
		if (!image)
			return refuse(kNoImage);
		// The processing works on the stored samples; a mapping of them would be lost or misapplied.
		if (image->descriptor().hasShiftOrScale())
			return refuse(kShiftOrScale);
		if (!isChannelData(components))
			return refuse(kNoAcquisition);
		if (getFrameAcquisition(components).events().empty())
			return refuse(kNoEvents);
		const float samplingFrequency = getDataSamplingFrequency(components);
		// Taps designed for 0, a negative or a non-finite rate would be NaN or meaningless.
		if (!(samplingFrequency > 0) || !std::isfinite(samplingFrequency))
			return refuse(fmt::format(kBadSamplingFrequency, samplingFrequency));

		DataComponentList list = components;
		const ChannelDataLayout* layout = list.findComponent<ChannelDataLayout>();
		if (!layout)
			layout = list.addOrReplace(std::make_unique<ChannelDataLayout>());

		// Checked before the taps are made: a length of the user's could ask for gigabytes.
		const int length = filterLength.value();
		if (!lengthInRange(length))
			return refuse(fmt::format(kFilterLengthOutOfRange, length, kMaximumFilterLength));
		// Taps longer than the traces are fine: samples outside count as zero, and an output
		// sample never sums more products than its trace has samples.
		const int fastTimeAxis = layout->fastTimeAxisIndex();
		// Without a fast-time axis the filter refuses the image itself (such an image has no samples).
		if (fastTimeAxis <= 2)
			if (const std::string empty = emptyImageRefusal(image->descriptor()); !empty.empty())
				return refuse(empty);

		// The filtered image on the device and the host copy made of it when the result is read.
		if (const std::string refusal = imageStepMemoryRefusal(saturatingProduct(imageBytes(image->descriptor()), 2),
		                                                       "Filtering", image->descriptor(), kSmallerImagesRemedy);
		    !refusal.empty())
			return refuse(refusal);

		std::shared_ptr<const GPU::ConvolutionFilter1D> filter;
		{
			std::unique_lock<std::mutex> lock(m_cache->mutex);
			if (samplingFrequency != m_cache->samplingFrequency)
				updateFilter(samplingFrequency, lock);
			filter = m_cache->filter;
		}
		if (!filter)
			return refuse(kNotInstantiated);

		GPU::SaturationCounter saturated;
		std::shared_ptr<SharedImage> result = filter->apply(*image, fastTimeAxis, &saturated);
		if (!result)
			return refuse(kNoOutput);
		if (const std::uint64_t clipped = saturated.read())
		{
			const std::string setting = fmt::format("{}, {}, {}, {}", filterTypeName(filterType.value()),
			                                        cutoffFrequencyLower.value(), cutoffFrequencyUpper.value(), length);
			if (m_cache->saturation.reportFor(setting))
				Log::write(Log::Warning, kLogCategory, kSaturated, clipped,
				           result->descriptor().pixelCount() * std::size_t(result->descriptor().channels), setting);
		}
		result->setModality(image->modality());
		return {std::move(result), std::move(list)};
	}

	std::shared_ptr<const GPU::ConvolutionFilter1D> ChannelDataFilterAlgorithm::cachedFilter() const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		return m_cache->filter;
	}

	float ChannelDataFilterAlgorithm::cachedSamplingFrequency() const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		return m_cache->samplingFrequency;
	}
}
