#include "processing/ChannelDataRemappingAlgorithm.h"

#include "model/ChannelData.h"
#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "processing/ChannelDataSetProcessing.h"
#include "processing/EmptyImage.h"
#include "processing/WorkingMemory.h"
#include "processing/gpu/MapChannelsAndTranspose.h"

#include <velquari/CUDA/DeviceBufferPool.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "ChannelDataRemappingAlgorithm";
		constexpr const char* kNotChannelDataSet = "imageSet does not represent channel data";
		constexpr const char* kNotChannelData = "Input image does not represent channel data";
		constexpr const char* kNoImage = "No image to remap";
		constexpr const char* kNoRemapper = "Remapper not instantiated, cannot compute";
		constexpr const char* kNoOutput = "Remapper did not produce an output";
		constexpr const char* kNoInput = "No input image given";
		constexpr const char* kImageFailed = "Error while filtering image {} of {}";
		constexpr const char* kNoEvents = "Input FrameAcquisition has no events";
		constexpr const char* kDifferentChannelCounts =
		    "Input FrameAcquisition has events with different number of receiving channels";
		constexpr const char* kNoChannels = "Input FrameAcquisition has events without receiving channels";
		/// The display name under which the registration table offers this algorithm.
		constexpr const char* kDisplayName = "Remap Channel Data";

		SequentialImageProcessor::Result refuse(const std::string& message)
		{
			return ChannelDataSetProcessing::refuse(kLogCategory, message);
		}

		std::int64_t receiveChannels(const PulseEchoEvent& event)
		{
			return std::int64_t(event.receive.apertureLast) - event.receive.apertureFirst + 1;
		}
	}

	/// Lock order: the cache mutex is the only lock of the algorithm.
	struct ChannelDataRemappingAlgorithm::Cache
	{
		/// First: keeps the device-buffer pool active while the remapper lives.
		CUDA::DeviceBufferPool::ActivationGuard guard;
		/// Guards the fields below.
		std::mutex mutex;
		std::shared_ptr<const GPU::MapChannelsAndTranspose> remapper;
		/// The input acquisition the remapper was built for.
		std::optional<FrameAcquisition> acquisition;
		/// The resulting `FrameAcquisition` and the standard `ChannelDataLayout`.
		DataComponentList resultingComponents;
	};

	ChannelDataRemappingAlgorithm::ChannelDataRemappingAlgorithm(const SharedImageSet* input)
	    : m_input(input), m_cache(std::make_unique<Cache>())
	{
		if (!input || !isChannelData(*input, -1))
			throw std::invalid_argument(kNotChannelDataSet);
	}

	ChannelDataRemappingAlgorithm::~ChannelDataRemappingAlgorithm() = default;

	bool ChannelDataRemappingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const auto accepts = [](const SharedImageSet& set) {
			return (set.kind() == 2 || set.kind() == 4) && isChannelData(set, -1);
		};
		return ChannelDataSetProcessing::createCompatible<ChannelDataRemappingAlgorithm>(data, out, kDisplayName, accepts);
	}

	void ChannelDataRemappingAlgorithm::compute()
	{
		setStatus(Error);
		ChannelDataSetProcessing::Run run{kLogCategory, kNoInput, kImageFailed};
		// The set's components describe the input, not the remapped frames: the output set does
		// not take them, and a frame is remapped with its own components. A frame without an
		// acquisition or a layout of its own (files keep them on the set) borrows the set's; its
		// result carries the remapped acquisition and the standard layout in their place.
		run.copySetDescription = false;
		run.addSetComponents = false;
		run.copyTimestamps = false;
		ChannelDataSetProcessing::lendSetDescription(m_input, run,
		                                             ChannelDataSetProcessing::LentDescription::ReplacedByStep);
		setStatus(ChannelDataSetProcessing::processSet(m_input, *this, m_progress, run, m_output));
	}

	OwningDataList ChannelDataRemappingAlgorithm::takeOutput() { return ChannelDataSetProcessing::takeOutput(m_output); }

	void ChannelDataRemappingAlgorithm::updateResultingFrameAcquisition(const FrameAcquisition& acquisition,
	                                                                    DataComponentList& resulting,
	                                                                    const std::lock_guard<std::mutex>&) const
	{
		const auto& events = acquisition.events();
		if (events.empty())
			throw std::runtime_error(kNoEvents);
		const std::int64_t count = receiveChannels(events.front());
		for (const PulseEchoEvent& event : events)
			if (receiveChannels(event) != count)
				throw std::runtime_error(kDifferentChannelCounts);
		if (count < 1)
			throw std::runtime_error(kNoChannels);

		FrameAcquisition* result = resulting.getOrCreate<FrameAcquisition>();
		*result = acquisition;
		for (PulseEchoEvent& event : result->events())
		{
			auto& mapping = event.receive.elementToChannelMapping;
			mapping.assign(std::size_t(count), 0);
			for (std::int64_t i = 0; i < count; ++i)
			{
				// Non-negative also for a (broken) negative aperture start.
				const std::int64_t channel = ((event.receive.apertureFirst + i) % count + count) % count;
				mapping[std::size_t(i)] = std::int32_t(channel);
			}
		}
		resulting.addOrReplace(std::make_unique<ChannelDataLayout>());
	}

	std::pair<std::shared_ptr<const GPU::MapChannelsAndTranspose>, DataComponentList>
	ChannelDataRemappingAlgorithm::refreshCache(const FrameAcquisition& acquisition) const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		Cache& cache = *m_cache;
		if (!cache.acquisition || *cache.acquisition != acquisition)
		{
			// Built aside and taken together: a failure leaves the remapper, the components and
			// the acquisition they belong to as they were, and the next image retries.
			DataComponentList resulting = cache.resultingComponents;
			updateResultingFrameAcquisition(acquisition, resulting, lock);
			auto remapper = std::make_shared<const GPU::MapChannelsAndTranspose>(
			    acquisition, *resulting.findComponent<FrameAcquisition>());
			cache.resultingComponents = std::move(resulting);
			cache.remapper = std::move(remapper);
			cache.acquisition.emplace(acquisition);
		}
		return {cache.remapper, cache.resultingComponents};
	}

	SequentialImageProcessor::Result ChannelDataRemappingAlgorithm::processImage(std::shared_ptr<SharedImage> image,
	                                                                             const DataComponentList& components) const
	{
		if (!isChannelData(components))
			return refuse(kNotChannelData);
		if (!image)
			return refuse(kNoImage);
		if (const std::string empty = emptyImageRefusal(image->descriptor()); !empty.empty())
			return refuse(empty);

		// The remapped image on the device and the host copy made of it when the result is read.
		if (const std::string refusal = imageStepMemoryRefusal(saturatingProduct(imageBytes(image->descriptor()), 2),
		                                                       "Remapping", image->descriptor(), kSmallerImagesRemedy);
		    !refusal.empty())
			return refuse(refusal);

		// An acquisition that cannot be remapped throws (std::runtime_error): it is the caller's to
		// handle, as executors and `compute` do. The cache then stays as it was.
		auto [remapper, resulting] = refreshCache(getFrameAcquisition(components));
		if (!remapper)
			return refuse(kNoRemapper);

		// Replace, not append: downstream steps take the first `FrameAcquisition` and layout, and
		// the input's would describe channels and axes that the result no longer has.
		DataComponentList list = components;
		while (list.removeComponent<FrameAcquisition>())
			;
		while (list.removeComponent<ChannelDataLayout>())
			;
		for (int i = 0; i < resulting.size(); ++i)
			list.add(resulting.at(i)->clone());

		ChannelDataLayout layout;
		if (const auto* found = components.findComponent<ChannelDataLayout>())
			layout = *found;
		std::shared_ptr<SharedImage> result = remapper->mapAndTranspose(*image, layout);
		if (!result)
			return refuse(kNoOutput);
		result->setModality(image->modality());
		return {std::move(result), std::move(list)};
	}

	std::shared_ptr<const GPU::MapChannelsAndTranspose> ChannelDataRemappingAlgorithm::cachedRemapper() const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		return m_cache->remapper;
	}

	DataComponentList ChannelDataRemappingAlgorithm::resultingComponents() const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		return m_cache->resultingComponents;
	}
}
