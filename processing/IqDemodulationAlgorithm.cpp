#include "processing/IqDemodulationAlgorithm.h"

#include "model/ChannelData.h"
#include "model/ChannelDataLayout.h"
#include "processing/ChannelDataSetProcessing.h"
#include "processing/EmptyImage.h"
#include "processing/SaturationWarning.h"
#include "processing/WorkingMemory.h"
#include "processing/gpu/IqDemodulation.h"

#include <fmt/format.h>
#include <velquari/CUDA/DeviceBufferPool.h>
#include <velquari/Core/Log.h>

#include <cmath>
#include <mutex>
#include <string>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "IqDemodulationAlgorithm";
		constexpr const char* kDecimationRemedy =
		    "raise \"decimationFactor\" or give it smaller images (fewer channels, samples or events per frame)";
		constexpr const char* kFrequenciesMissing =
		    "Sampling frequency and demodulation frequency must be set for non-channel data";
		constexpr const char* kNoEvents =
		    "The FrameAcquisition has no events to take the sampling and demodulation frequencies from: set "
		    "\"samplingFrequency\" and \"demodulationFrequency\"";
		// Frequencies are shown in MHz, as the parameters are given.
		constexpr const char* kBadSamplingFrequency = "The sampling frequency must be positive, got {} MHz";
		constexpr const char* kBadDemodulationFrequency =
		    "The demodulation frequency must be zero or positive, got {} MHz";
		constexpr const char* kAliasedDemodulation =
		    "The demodulation frequency of {} MHz is not below half the sampling frequency of {} MHz: such a carrier "
		    "aliases onto a lower one and the IQ image is no envelope of the echoes; set \"demodulationFrequency\" "
		    "below {} MHz";
		constexpr const char* kDecimationTooLarge = "\"decimationFactor\" is {}, above its maximum of {}";
		constexpr const char* kNoOutput = "Filter did not produce an output";
		constexpr const char* kSaturated =
		    "{} of {} samples of the IQ image reached the int16 limits and were clipped: the channel data comes too "
		    "close to the ends of its range for its IQ; demodulate float channel data (at a sampling frequency of {} "
		    "MHz, demodulation frequency {} MHz, decimation factor {}); not repeated while these stay so";
		constexpr const char* kNoImage = "No image to demodulate";
		constexpr const char* kShiftOrScale = "Input image has shift or scale applied. This is not supported.";
		constexpr const char* kNoInput = "No input image given";
		// The run's message keeps its historical form, without blanks around "of".
		constexpr const char* kImageFailed = "Error while filtering image {}of{}";
		constexpr const char* kTaskName = "IQ Demodulation";
		/// The registered display name, under which the host's executor creates this algorithm.
		constexpr const char* kDisplayName = "IQ Demodulation";

		/// Why demodulating an image of `input` along `axis` cannot run now: the IQ image (two channels,
		/// decimated along the axis) on the device and the host copy made of it take more memory than
		/// is available. Empty when it fits.
		std::string memoryRefusal(const ImageDescriptor& input, int axis, int decimationFactor)
		{
			ImageDescriptor iq = input;
			iq.channels = 2;
			if (axis >= 0 && axis <= 2 && decimationFactor >= 1)
			{
				Eigen::Vector3i extents = iq.dimensions();
				extents[axis] = int((std::int64_t(extents[axis]) + decimationFactor - 1) / decimationFactor);
				iq.setDimensions(extents);
			}
			return imageStepMemoryRefusal(saturatingProduct(imageBytes(iq), 2), "Demodulating", input,
			                              kDecimationRemedy);
		}

		double megahertz(double hertz) { return hertz / 1e6; }

		SequentialImageProcessor::Result refuse(const std::string& message)
		{
			return ChannelDataSetProcessing::refuse(kLogCategory, message);
		}
	}

	/// Lock order: the cache mutex is the only lock of the algorithm; while it is held only the
	/// parameters' own value locks are taken.
	struct IqDemodulationAlgorithm::Cache
	{
		/// First: keeps the device-buffer pool active while the demodulator's buffers live.
		CUDA::DeviceBufferPool::ActivationGuard guard;
		/// Thread-safe on its own; not guarded by the mutex.
		GPU::IqDemodulation demodulation;
		/// Guards the fields below and the reading of the parameters in `processImage`.
		std::mutex mutex;
		/// The input acquisition last seen.
		std::optional<FrameAcquisition> input;
		/// Counts the changes of `input`, so that a decimated acquisition made for an older one is
		/// never cached as the current one's.
		std::uint64_t generation = 0;
		/// Made from `input` with `decimatedFactor`.
		std::optional<FrameAcquisition> decimated;
		int decimatedFactor = 0;
		/// Thread-safe on its own; not guarded by the mutex.
		SaturationWarning saturation;
	};

	/// What one image is demodulated with.
	struct IqDemodulationAlgorithm::Settings
	{
		double samplingFrequency = 0;      ///< Hz
		double demodulationFrequency = 0;  ///< Hz
		int decimationFactor = 1;
		bool channelData = false;
		std::uint64_t generation = 0;
		std::string refusal;
	};

	IqDemodulationAlgorithm::IqDemodulationAlgorithm(const SharedImageSet* imageSet)
	    : samplingFrequency(kSamplingFrequency, 0.01, 200, this),
	      demodulationFrequency(kDemodulationFrequency, 0.01, 50, this),
	      decimationFactor(kDecimationFactor, 1, this),
	      m_input(imageSet),
	      m_cache(std::make_unique<Cache>())
	{
		decimationFactor.setAttribute("min", "1");
		decimationFactor.setAttribute("max", std::to_string(kMaximumDecimationFactor));
	}

	IqDemodulationAlgorithm::~IqDemodulationAlgorithm() = default;

	bool IqDemodulationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const auto accepts = [](const SharedImageSet& set) {
			const std::shared_ptr<SharedImage> first = set.get(0);
			return set.kind() >= 1 && set.kind() <= 4 && first && first->descriptor().channels == 1;
		};
		return ChannelDataSetProcessing::createCompatible<IqDemodulationAlgorithm>(data, out, kDisplayName, accepts);
	}

	void IqDemodulationAlgorithm::compute()
	{
		setStatus(Error);
		ChannelDataSetProcessing::Run run{kLogCategory, kNoInput, kImageFailed};
		run.taskName = kTaskName;
		run.addSetComponents = false;
		// Files keep one acquisition and one layout on the set for all frames: they give the
		// frequencies and the fast-time axis.
		ChannelDataSetProcessing::lendSetDescription(m_input, run);
		// An acquisition of the whole set describes the decimated images too.
		run.prepareOutput = [factor = decimationFactor.value()](SharedImageSet& output) {
			if (FrameAcquisition* setAcquisition = output.components().findComponent<FrameAcquisition>();
			    setAcquisition && factor > 1)
				*setAcquisition = decimatedAcquisition(*setAcquisition, factor);
		};
		setStatus(ChannelDataSetProcessing::processSet(m_input, *this, m_progress, run, m_output));
	}

	OwningDataList IqDemodulationAlgorithm::takeOutput() { return ChannelDataSetProcessing::takeOutput(m_output); }

	FrameAcquisition IqDemodulationAlgorithm::decimatedAcquisition(const FrameAcquisition& acquisition, int factor)
	{
		FrameAcquisition decimated = acquisition;
		for (PulseEchoEvent& event : decimated.events())
			event.receive.samplingFrequency /= double(factor);
		return decimated;
	}

	IqDemodulationAlgorithm::Settings IqDemodulationAlgorithm::settingsFor(const DataComponentList& components) const
	{
		Settings s;
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		Cache& cache = *m_cache;
		const std::optional<double> fs = samplingFrequency.hertz();
		const std::optional<double> fd = demodulationFrequency.hertz();
		s.decimationFactor = decimationFactor.value();
		if (s.decimationFactor > kMaximumDecimationFactor)
		{
			s.refusal = fmt::format(kDecimationTooLarge, s.decimationFactor, kMaximumDecimationFactor);
			return s;
		}
		s.channelData = isChannelData(components);
		if (!s.channelData)
		{
			if (!fs || !fd)
				s.refusal = kFrequenciesMissing;
			else
			{
				s.samplingFrequency = *fs;
				s.demodulationFrequency = *fd;
			}
			return s;
		}

		const FrameAcquisition& acquisition = getFrameAcquisition(components);
		const auto& events = acquisition.events();
		if ((!fs || !fd) && events.empty())
		{
			s.refusal = kNoEvents;
			return s;
		}
		s.samplingFrequency = fs ? *fs : events.front().receive.samplingFrequency;
		s.demodulationFrequency = fd ? *fd : events.front().transmit.pulseFrequency;
		if (!cache.input || *cache.input != acquisition)
		{
			cache.input = acquisition;
			cache.decimated.reset();
			++cache.generation;
		}
		s.generation = cache.generation;
		return s;
	}

	FrameAcquisition IqDemodulationAlgorithm::cachedDecimatedAcquisition(const FrameAcquisition& acquisition,
	                                                                     int factor, std::uint64_t generation) const
	{
		std::lock_guard<std::mutex> lock(m_cache->mutex);
		Cache& cache = *m_cache;
		const bool current = generation == cache.generation;
		if (current && cache.decimated && cache.decimatedFactor == factor)
			return *cache.decimated;
		FrameAcquisition decimated = decimatedAcquisition(acquisition, factor);
		if (current)
		{
			cache.decimated = decimated;
			cache.decimatedFactor = factor;
		}
		return decimated;
	}

	SequentialImageProcessor::Result IqDemodulationAlgorithm::processImage(std::shared_ptr<SharedImage> image,
	                                                                       const DataComponentList& components) const
	{
		if (!image)
			return refuse(kNoImage);
		// The processing works on the stored samples; a mapping of them would be lost or misapplied.
		if (image->descriptor().hasShiftOrScale())
			return refuse(kShiftOrScale);
		const Settings s = settingsFor(components);
		if (!s.refusal.empty())
			return refuse(s.refusal);
		// Carrier and taps are meaningless for these; the output would be NaN or noise.
		if (!(s.samplingFrequency > 0) || !std::isfinite(s.samplingFrequency))
			return refuse(fmt::format(kBadSamplingFrequency, megahertz(s.samplingFrequency)));
		if (!(s.demodulationFrequency >= 0) || !std::isfinite(s.demodulationFrequency))
			return refuse(fmt::format(kBadDemodulationFrequency, megahertz(s.demodulationFrequency)));
		// Sampled at fs, a carrier at fd and one at fs - fd are the same samples.
		if (s.demodulationFrequency >= s.samplingFrequency / 2)
			return refuse(fmt::format(kAliasedDemodulation, megahertz(s.demodulationFrequency),
			                          megahertz(s.samplingFrequency), megahertz(s.samplingFrequency / 2)));

		const ChannelDataLayout* layout = components.findComponent<ChannelDataLayout>();
		const int axis = layout ? layout->fastTimeAxisIndex() : 1;
		// Without a fast-time axis the demodulator refuses the layout itself (such an image has no samples).
		if (axis >= 0 && axis <= 2)
			if (const std::string empty = emptyImageRefusal(image->descriptor()); !empty.empty())
				return refuse(empty);
		if (const std::string refusal = memoryRefusal(image->descriptor(), axis, s.decimationFactor); !refusal.empty())
			return refuse(refusal);
		GPU::SaturationCounter saturated;
		std::shared_ptr<SharedImage> result =
		    m_cache->demodulation.demodulate(*image, s.samplingFrequency, s.demodulationFrequency,
		                                     s.decimationFactor, axis, kCutoffFactor, kFilterLength, &saturated);
		if (!result)
			return refuse(kNoOutput);
		result->setModality(image->modality());
		if (const std::uint64_t clipped = saturated.read())
			if (m_cache->saturation.reportFor(
			        fmt::format("{} {} {}", s.samplingFrequency, s.demodulationFrequency, s.decimationFactor)))
				Log::write(Log::Warning, kLogCategory, kSaturated, clipped,
				           result->descriptor().pixelCount() * std::size_t(result->descriptor().channels),
				           megahertz(s.samplingFrequency), megahertz(s.demodulationFrequency), s.decimationFactor);

		DataComponentList list = components;
		if (s.channelData && s.decimationFactor != 1)
			list.addOrReplace(std::make_unique<FrameAcquisition>(
			    cachedDecimatedAcquisition(getFrameAcquisition(components), s.decimationFactor, s.generation)));
		return {std::move(result), std::move(list)};
	}

	const GPU::IqDemodulation& IqDemodulationAlgorithm::demodulation() const { return m_cache->demodulation; }
}
