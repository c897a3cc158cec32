#include "processing/BeamformingAlgorithm.h"

#include "model/ChannelData.h"
#include "processing/BeamformingMemory.h"
#include "processing/BeamformingSetup.h"
#include "processing/ChannelDataSetProcessing.h"
#include "processing/EmptyImage.h"
#include "processing/gpu/Beamforming.h"
#include "processing/ImageDescriptorText.h"
#include "processing/SamplingPositionMapGl.h"
#include "processing/SaturationWarning.h"

#include <fmt/format.h>
#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/DeviceBufferPool.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "BeamformingAlgorithm";
		constexpr const char* kNotChannelData = "Input data is not channel data";
		constexpr const char* kUnsupportedType = "Unsupported input type: {}";
		constexpr const char* kNoImage = "No image to beamform";
		constexpr const char* kOutputTooSmall =
		    "The output needs at least 1 x 2 pixels, got {} x {} (\"outputSize\" is {} x {})";
		constexpr const char* kOutputTooLarge =
		    "The output of {} x {} x {} pixels is too large: at most {} pixels per side and {} in all (\"outputSize\" "
		    "is {} x {})";
		constexpr const char* kBeyondOpenGl =
		    "\"outputSize\" is {} x {}, beyond this machine's OpenGL limit of {} pixels per side (the sampling "
		    "position map is an OpenGL image of the output's size): give at most {} x {}";
		constexpr const char* kMapFailed = "Failed to create sampling position map: {}";
		constexpr const char* kImageFailed = "Error while beamforming image {} of {}";
		constexpr const char* kNoInput = "No input image set to beamform";
		constexpr const char* kSaturated =
		    "{} of {} samples of the beamformed image reached the int16 limits +-32767 and were clipped: lower "
		    "\"outputValueScaling\" (now {}) until no echo reaches them; not repeated while it stays {}";
		/// The registered display name, also the name of the run's progress task.
		constexpr const char* kDisplayName = "Beamforming";
		constexpr const char* kBeamformerTypeValues =
		    "Unweighted Das, Hamming Das, Tukey Das, Debug: Aperture Size, Debug: Aperture Start, Debug: ApertureEnd";
		/// The host's type number of enumeration parameters shown as a list of "values".
		constexpr int kEnumerationParameterType = 8;

		SequentialImageProcessor::Result refuse(const std::string& message)
		{
			return ChannelDataSetProcessing::refuse(kLogCategory, message);
		}

		/// At least two events and the first two focused: one output column per event.
		bool isFocused(const FrameAcquisition& acquisition)
		{
			const auto& events = acquisition.events();
			return events.size() >= 2 && events[0].transmit.eventType == EventType::Focused &&
			       events[1].transmit.eventType == EventType::Focused;
		}

		/// Whether the line regions of `a` and `b` (equal regions) have their ends in the same order.
		/// Regions compare equal with a line's ends in either order, but the map runs from the first
		/// end to the second (reversed ends map nothing).
		bool sameLineDirections(const BeamformingRois& a, const BeamformingRois& b)
		{
			for (int i = 0; i < a.size(); ++i)
			{
				const auto& p = a.roi(i).points;
				const auto& q = b.roi(i).points;
				if (p.size() == 2 && (p[0] - q[0]).norm() + (p[1] - q[1]).norm() > (p[0] - q[1]).norm() + (p[1] - q[0]).norm())
					return false;
			}
			return true;
		}

		/// Whether `map` was built for `geometry` and `rois` and can serve again.
		bool fits(const SamplingPositionMap& map, const FrameGeometry& geometry, const BeamformingRois* rois)
		{
			if (!map.geometry() || !map.image())
				return false;
			if (bool(map.rois()) != bool(rois) ||
			    (rois && (*map.rois() != *rois || !sameLineDirections(*map.rois(), *rois))))
				return false;
			return map.geometry()->isSimilar(geometry, false, kBeamformingTolerance) &&
			       map.geometry()->imgDesc() == geometry.imgDesc() &&
			       map.geometry()->imgDescPrescan() == geometry.imgDescPrescan();
		}

		/// `cached` when it fits the geometry and the regions, else a new map (uploaded to a GPU once,
		/// so that every image beamformed with it reuses the copy); nothing, with the reason in
		/// `failure`, when the map cannot be built.
		std::optional<SamplingPositionMap> reuseOrBuildMap(std::optional<SamplingPositionMap> cached,
		                                                   const FrameGeometry* geometry,
		                                                   std::shared_ptr<const BeamformingRois> rois,
		                                                   std::string& failure)
		{
			if (cached && geometry && fits(*cached, *geometry, rois.get()))
				return cached;
			try
			{
				std::shared_ptr<const FrameGeometry> mapGeometry;
				if (geometry)
					mapGeometry = geometry->clone();
				SamplingPositionMap map(std::move(mapGeometry), std::move(rois));
				CUDA::DeviceBufferImage::keepForReading(*map.image());
				return map;
			}
			catch (const std::exception& e)
			{
				failure = e.what();
				return std::nullopt;
			}
		}
	}

	/// Lock order: the cache mutex is the only lock of the algorithm; nothing else is locked
	/// while it is held except the parameters' own value locks.
	struct BeamformingAlgorithm::Cache
	{
		/// First: keeps the device-buffer pool active while the GPU objects below live.
		CUDA::DeviceBufferPool::ActivationGuard guard;
		int eventCount = 0;
		bool focused = false;
		std::shared_ptr<const GPU::Beamforming> beamformer;
		std::optional<SamplingPositionMap> samplingMap;
		std::optional<FrameAcquisition> acquisition;
		/// Guards the fields above and the reading of the parameters in `processImage`.
		std::mutex mutex;
		/// Thread-safe on its own; not guarded by the mutex.
		SaturationWarning saturation;
	};

	/// What one image needs from the cache and the parameters, taken at once.
	struct BeamformingAlgorithm::Snapshot
	{
		double fNumber = 1;
		bool coherentCompounding = true;
		Eigen::Vector2i outputSize = Eigen::Vector2i::Zero();
		double outputValueScaling = 1;
		BeamformerType beamformerType = BeamformerType::UnweightedDas;
		int eventCount = 0;
		bool focused = false;
		std::optional<SamplingPositionMap> samplingMap;
		std::shared_ptr<const GPU::Beamforming> beamformer;
	};

	BeamformingAlgorithm::BeamformingAlgorithm(const SharedImageSet* input)
	    : fNumber(kFNumber, 1.0, this),
	      coherentCompounding(kCoherentCompounding, true, this),
	      outputSize(kOutputSize, Eigen::Vector2i(512, 512), this),
	      outputValueScaling(kOutputValueScaling, 1.0, this),
	      beamformerType(kBeamformerType, BeamformerType::UnweightedDas, this),
	      m_input(input),
	      m_cache(std::make_unique<Cache>())
	{
		fNumber.setAttribute("min", "0.1");
		fNumber.setAttribute("max", "4");
		fNumber.setAttribute("step", "0.1");
		outputSize.setAttribute("min", "1");
		outputSize.setAttribute("max", std::to_string(kMaximumOutputSide));
		outputValueScaling.setAttribute("min", "0");
		outputValueScaling.setAttribute("max", "10");
		outputValueScaling.setAttribute("step", "0.01");
		beamformerType.setAttribute("values", kBeamformerTypeValues);
		beamformerType.setType(kEnumerationParameterType);
	}

	BeamformingAlgorithm::~BeamformingAlgorithm() = default;

	void BeamformingAlgorithm::configure(const Properties* p)
	{
		const Eigen::Vector2i before = outputSize.value();
		Algorithm::configure(p);
		if (const std::string refusal = outputSizeRefusal(outputSize.value(), outputSize.value()); !refusal.empty())
		{
			outputSize = before;
			Log::write(Log::Error, kLogCategory, "{}", refusal);
		}
	}

	std::string BeamformingAlgorithm::outputSizeRefusal(const Eigen::Vector2i& size, const Eigen::Vector2i& setting)
	{
		// OpenGL 4.5 holds 16384 everywhere: no context is asked for smaller sizes. Sizes beyond the
		// declared range are refused for themselves.
		constexpr int kGuaranteedSide = 16384;
		const auto beyond = [&size](int most) {
			const auto side = [most](int extent) { return extent > most && extent <= kMaximumOutputSide; };
			return side(size.x()) || side(size.y());
		};
		if (!beyond(kGuaranteedSide))
			return {};
		const std::optional<int> most = samplingPositionMapMaxSide();
		if (!most || !beyond(*most))
			return {};
		return fmt::format(kBeyondOpenGl, setting.x(), setting.y(), *most, std::min(setting.x(), *most),
		                   std::min(setting.y(), *most));
	}

	bool BeamformingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const auto accepts = [](const SharedImageSet& set) {
			const std::shared_ptr<SharedImage> first = set.get(0);
			return set.kind() >= 1 && set.kind() <= 4 && first && first->descriptor().channels >= 1 &&
			       first->descriptor().channels <= 2 && isChannelData(set, -1);
		};
		return ChannelDataSetProcessing::createCompatible<BeamformingAlgorithm>(data, out, kDisplayName, accepts);
	}

	void BeamformingAlgorithm::compute()
	{
		setStatus(Error);
		ChannelDataSetProcessing::Run run{kLogCategory, kNoInput, kImageFailed};
		run.taskName = kDisplayName;
		run.reportStart = true;
		run.finishOutput = [](SharedImageSet& output) { output.setProperty("topDown", Velquari::detail::toText(true)); };
		setStatus(ChannelDataSetProcessing::processSet(m_input, *this, m_progress, run, m_output));
	}

	OwningDataList BeamformingAlgorithm::takeOutput() { return ChannelDataSetProcessing::takeOutput(m_output); }

	BeamformingAlgorithm::Snapshot BeamformingAlgorithm::refreshCache(const FrameAcquisition& acquisition) const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		Cache& cache = *m_cache;
		if (!cache.acquisition || *cache.acquisition != acquisition)
		{
			auto beamformer = std::make_shared<const GPU::Beamforming>(acquisition);
			cache.beamformer = std::move(beamformer);
			cache.eventCount = int(acquisition.events().size());
			cache.focused = isFocused(acquisition);
			cache.acquisition.emplace(acquisition);
		}
		Snapshot s;
		s.fNumber = fNumber.value();
		s.coherentCompounding = coherentCompounding.value();
		s.outputSize = outputSize.value();
		s.outputValueScaling = outputValueScaling.value();
		s.beamformerType = beamformerType.value();
		s.eventCount = cache.eventCount;
		s.focused = cache.focused;
		s.samplingMap = cache.samplingMap;
		s.beamformer = cache.beamformer;
		return s;
	}

	void BeamformingAlgorithm::storeMap(const SamplingPositionMap& map) const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		const auto& cached = m_cache->samplingMap;
		if (!cached || cached->geometry() != map.geometry() || cached->image() != map.image())
			m_cache->samplingMap = map;
	}

	SequentialImageProcessor::Result BeamformingAlgorithm::processImage(std::shared_ptr<SharedImage> image,
	                                                                    const DataComponentList& components) const
	{
		if (!isChannelData(components))
			return refuse(kNotChannelData);
		if (!image)
			return refuse(kNoImage);
		if (const std::string empty = emptyImageRefusal(image->descriptor()); !empty.empty())
			return refuse(empty);
		const ImageDescriptor& input = image->descriptor();
		if (input.pixelType != PixelType::Int16 && input.pixelType != PixelType::Float)
			return refuse(fmt::format(kUnsupportedType, imageDescriptorText(input)));

		const FrameAcquisition& acquisition = getFrameAcquisition(components);
		Snapshot s = refreshCache(acquisition);

		const int width = s.focused ? s.eventCount : s.outputSize.x();
		const int height = s.outputSize.y();
		if (width < 1 || height < 2)
			return refuse(fmt::format(kOutputTooSmall, width, height, s.outputSize.x(), s.outputSize.y()));
		// Before the map and the image are allocated: a size of the user's could ask for gigabytes.
		const int slices = s.focused || s.coherentCompounding ? 1 : s.eventCount;
		if (width > kMaximumOutputSide || height > kMaximumOutputSide ||
		    std::int64_t(width) * height * slices > kMaximumOutputPixels)
			return refuse(fmt::format(kOutputTooLarge, width, height, slices, kMaximumOutputSide, kMaximumOutputPixels,
			                          s.outputSize.x(), s.outputSize.y()));
		// A focused output's width is its beam count, whatever "outputSize".x says.
		if (const std::string refusal = outputSizeRefusal(Eigen::Vector2i(width, height), s.outputSize); !refusal.empty())
			return refuse(refusal);

		DataComponentList list = components;
		GeometryChoice geometry = chooseOutputGeometry(list, acquisition.frameGeometry().frameGeometry(), s.focused);
		if (!geometry.refusal.empty())
			return refuse(geometry.refusal);
		if (geometry.geometry)
			setBeamformingPrescanDescriptor(*geometry.geometry, input, width, height, slices);

		RoiChoice rois = chooseBeamformingRois(list, acquisition.rois(), s.focused, s.eventCount);
		if (!rois.refusal.empty())
			return refuse(rois.refusal);

		// Before the map and the output are allocated: sizes within the parameters' ranges may still
		// ask for more memory than the machine has.
		if (geometry.geometry)
		{
			const bool newMap = !s.samplingMap || !fits(*s.samplingMap, *geometry.geometry, rois.rois.get());
			const std::string refusal = beamformingMemoryRefusal(geometry.geometry->imgDescPrescan(), rois.rois.get(),
			                                                     newMap, s.outputSize.x(), s.outputSize.y());
			if (!refusal.empty())
				return refuse(refusal);
		}

		std::string mapFailure;
		const std::optional<SamplingPositionMap> map =
		    reuseOrBuildMap(std::move(s.samplingMap), geometry.geometry.get(), rois.rois, mapFailure);
		if (!map)
			return refuse(fmt::format(kMapFailed, mapFailure));

		ChannelDataLayout layout;
		if (const auto* found = list.findComponent<ChannelDataLayout>())
			layout = *found;
		list.removeComponent<ChannelDataLayout>();

		GPU::SaturationCounter saturated;
		std::shared_ptr<SharedImage> result =
		    s.beamformer->beamform(*image, layout, *geometry.geometry, *map->image(), s.fNumber, s.outputValueScaling,
		                           s.beamformerType, s.coherentCompounding, &saturated);

		list.addOrReplace(std::make_unique<FrameGeometryMetadata>(std::move(geometry.geometry)));
		list.addOrReplace(acquisition.ultrasoundMetadata().cloneDerived());
		storeMap(*map);
		if (result)
			reportSaturation(*result, saturated.read(), s.outputValueScaling);
		return {std::move(result), std::move(list)};
	}

	void BeamformingAlgorithm::reportSaturation(const SharedImage& result, std::uint64_t clipped, double scaling) const
	{
		const ImageDescriptor& d = result.descriptor();
		if (d.pixelType != PixelType::Int16)
			return;
		const std::string setting = fmt::format("{}", scaling);
		if (clipped > 0 && m_cache->saturation.reportFor(setting))
			Log::write(Log::Warning, kLogCategory, kSaturated, clipped, d.pixelCount() * std::size_t(d.channels),
			           setting, setting);
	}

	std::shared_ptr<const GPU::Beamforming> BeamformingAlgorithm::cachedBeamformer() const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		return m_cache->beamformer;
	}

	std::optional<SamplingPositionMap> BeamformingAlgorithm::cachedSamplingPositionMap() const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		return m_cache->samplingMap;
	}
}
