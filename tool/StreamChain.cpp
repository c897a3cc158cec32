#include "StreamChain.h"

#include "ChainAcquisition.h"
#include "EnvelopeConfiguration.h"
#include "ToolError.h"

#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Stream/ImageStreamData.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <fmt/format.h>

#include <algorithm>

namespace Velquari::Tool
{
	namespace
	{
		constexpr const char* kExecutorId = "Quorvane.SingleImageStreamAlgorithmExecutor";
		constexpr const char* kBeamforming = "Beamforming";
		constexpr const char* kEnvelopeDetection = "Envelope Detection";
		constexpr const char* kScanConversion = "Scan-conversion for Ultrafast Imaging";

		constexpr const char* kNoExecutor = "the stream executor \"{}\" could not be created on the stream for \"{}\"";
		constexpr const char* kNoOutputStream = "the stream executor running \"{}\" has no output stream";
		constexpr const char* kFirstBeamformedFrame = "the first beamformed frame";
		constexpr const char* kChangedBeamformedFrame = "the first beamformed frame of the changed acquisition";
		constexpr const char* kLaterBeamformedFrame = "a beamformed frame";
		constexpr const char* kReferenceAmplitude = "referenceAmplitude";
		/// Rows before any frame named its acquisition.
		constexpr int kInitialRows = 1024;
		constexpr const char* kEnvelopeRefused = "envelope detection cannot be configured: {}";
		constexpr const char* kStepRefused = "a step refused a frame: {}";
		constexpr const char* kExecutorStatus = "the executor running \"{}\" has status {}";

		/// The beamformer sums int16 channel data into int16 pixels, which saturate at +-32767 (-32768
		/// marks pixels outside the frame). A frame that reaches it is formed again this much fainter.
		constexpr double kSaturationStep = 0.25;
		/// The faintest the beamformer's output is made.
		constexpr double kFaintestScale = 1e-6;

		/// Whether an int16 image holds a sample at either end of the range.
		bool saturates(const SharedImage& image)
		{
			const ImageDescriptor& d = image.descriptor();
			if (d.pixelType != PixelType::Int16)
				return false;
			const auto* samples = static_cast<const std::int16_t*>(image.mem().data());
			const std::size_t count = d.pixelCount() * std::size_t(d.channels);
			bool clipped = false;
			for (std::size_t i = 0; i < count; ++i)
				clipped |= samples[i] == 32767 || samples[i] == -32767;
			return clipped;
		}

		const ImageStreamData* imageData(const std::shared_ptr<const StreamData>& data)
		{
			const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
			return frame && frame->images() && frame->size() > 0 ? frame : nullptr;
		}
	}

	StreamChain::StreamChain(ImageStream& input, const ChainSettings& settings)
	    : m_settings(settings), m_fixedRows(std::max(settings.beamformedSize.y(), 0))
	{
		m_connections.push_back(
		    input.dataSignal.connect([this](std::shared_ptr<const StreamData> data) { onChannelData(data); }));

		Properties beamforming("Beamforming");
		m_rows.store(m_fixedRows.load() > 0 ? m_fixedRows.load() : kInitialRows);
		beamforming.setParam("outputSize", Eigen::Vector2i(settings.beamformedSize.x(), m_rows.load()));
		m_stages.push_back(makeStage(input, kBeamforming, &beamforming));
		m_beamformingExecutor.store(m_stages.back().executor.get());
		// Connected before envelope detection's executor: it sees each frame first.
		m_connections.push_back(m_stages.back().output->dataSignal.connect(
		    [this](std::shared_ptr<const StreamData> data) { onBeamformed(data); }));

		// Its configuration comes with the first beamformed frame.
		m_stages.push_back(makeStage(*m_stages.back().output, kEnvelopeDetection, nullptr));
		m_envelopeExecutor.store(m_stages.back().executor.get());
		m_stages.push_back(makeStage(*m_stages.back().output, kScanConversion, nullptr));
		m_connections.push_back(m_stages.back().output->dataSignal.connect(
		    [this](std::shared_ptr<const StreamData> data) { onScanConverted(data); }));
	}

	StreamChain::~StreamChain()
	{
		for (const SignalConnectionPtr& connection : m_connections)
			connection->disconnect();
		// Upstream first: each executor sees its input go and lets it go.
		for (Stage& stage : m_stages)
			stage.executor.reset();
	}

	std::vector<StreamChain::Step> StreamChain::steps() const
	{
		std::vector<Step> result;
		for (const Stage& stage : m_stages)
			result.push_back({stage.name, stage.executor.get()});
		return result;
	}

	StreamChain::Stage StreamChain::makeStage(ImageStream& input, const std::string& name, const Properties* innerConfig)
	{
		Stage stage;
		stage.name = name;
		stage.executor = FactoryRegistry::instance().createAlgorithm(kExecutorId, DataList{&input});
		if (!stage.executor)
			throw ToolError(IncompatibleData, fmt::format(kNoExecutor, kExecutorId, name));
		Properties config;
		config.setParam("algorithmName", name);
		config.setParam("queueSize", m_settings.queueSize);
		config.setParam("forceBlocking", false);
		if (innerConfig)
			config.addSubProperties("algorithmConfig", *innerConfig);
		stage.executor->configure(&config);
		stage.executor->compute();
		const auto* algorithm = dynamic_cast<const StreamAlgorithm*>(stage.executor.get());
		stage.output = algorithm ? dynamic_cast<ImageStream*>(algorithm->stream()) : nullptr;
		if (stage.executor->status() != Algorithm::Success || !stage.output)
			throw ToolError(AlgorithmFailed, fmt::format(kNoOutputStream, name));
		return stage;
	}

	void StreamChain::onChannelData(const std::shared_ptr<const StreamData>& data)
	{
		if (!imageData(data))
			return;
		m_emitted.fetch_add(1);
		// On the stream's thread, before the frame reaches beamforming's executor.
		followAcquisition(*imageData(data));
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Bounded: frames this far behind the newest are long gone.
			constexpr std::size_t kMostInFlight = 1024;
			if (m_inFlight.size() >= kMostInFlight)
			{
				m_inFlight.pop_front();
				++m_dropped;
			}
			m_inFlight.push_back(data->timestampDevice());
		}
		std::lock_guard<std::mutex> lock(m_recordMutex);
		if (!m_recorder)
			return;
		const SharedImageSet& frame = *imageData(data)->images();
		m_recordedKind = frame.kind();
		const double timestamp = double(data->timestampDevice()) / 1000.0;
		std::string error;
		for (int i = 0; i < frame.size(); ++i)
			if (!m_recorder->append(*frame.get(i), timestamp, &error))
			{
				m_recorder = nullptr;
				m_recordingFailure = error;
				return;
			}
	}

	void StreamChain::setBeamformedRows(int rows)
	{
		m_fixedRows.store(std::max(rows, 0));
		if (rows > 0)
			configureBeamformedSize(rows);
		else
			m_rederiveRows.store(true);  // from the next frame's acquisition
	}

	void StreamChain::configureBeamformedSize(int rows)
	{
		Algorithm* beamforming = m_beamformingExecutor.load();
		if (!beamforming || rows == m_rows.load())
			return;
		Properties config;
		config.setParam("algorithmName", std::string(kBeamforming));
		config.addSubProperties("algorithmConfig")->setParam("outputSize",
		                                                     Eigen::Vector2i(m_settings.beamformedSize.x(), rows));
		beamforming->configure(&config);
		m_rows.store(rows);
	}

	void StreamChain::followAcquisition(const ImageStreamData& frame)
	{
		if (m_fixedRows.load() > 0)
			return;
		if (m_rederiveRows.exchange(false))
			m_rowsAcquisition.reset();
		const DataComponentList& components = frame.images()->get(0)->components();
		const DataComponentBase* component = components.byId("FrameAcquisition");
		if (!component)
			return;
		Properties persisted;
		component->configuration(&persisted);
		if (m_rowsAcquisition && *m_rowsAcquisition == persisted)
			return;
		m_rowsAcquisition = std::move(persisted);
		const std::optional<ChainAcquisition> acquisition = chainAcquisition(components);
		if (acquisition && acquisition->depth > 0)
			configureBeamformedSize(Tool::beamformedRows(*acquisition));
	}

	void StreamChain::onBeamformed(const std::shared_ptr<const StreamData>& data)
	{
		const ImageStreamData* frame = imageData(data);
		Algorithm* envelope = m_envelopeExecutor.load();
		if (!frame || !envelope)
			return;
		const SharedImage& image = *frame->images()->get(0);
		const bool clipped = saturates(image);
		if (clipped)
		{
			// The frame is passed over and the next ones formed fainter; envelope detection is
			// configured again from the first that is not clipped (its 0 dB on the true peak).
			passOver(data->timestampDevice());
			lowerBeamformingScale();
			m_envelopeStale = true;
			if (m_envelopeKey)
			{
				// It still goes through envelope detection: its echoes above 0 dB are no news.
				raiseReferenceToPeak(*envelope, image);
				return;
			}
		}
		std::optional<std::array<double, 3>> key;
		if (const DataComponentBase* component = image.components().byId("FrameAcquisition"))
		{
			Properties persisted;
			component->configuration(&persisted);
			if (const std::optional<ChainAcquisition> pulse = persistedPulse(persisted))
				key = std::array<double, 3>{pulse->speedOfSound, pulse->pulseFrequency, image.descriptor().spacing.y()};
		}
		if (m_envelopeKey && key == m_envelopeKey && !m_envelopeStale)
		{
			raiseReferenceToPeak(*envelope, image);
			return;
		}
		const bool first = !m_envelopeKey.has_value();
		try
		{
			const EnvelopeSettings settings =
			    envelopeSettings(image, image.components(), first ? kFirstBeamformedFrame : kChangedBeamformedFrame);
			const Properties inner = Tool::envelopeConfiguration(settings, m_settings.dynamicRange);
			Properties config;
			config.setParam("algorithmName", std::string(kEnvelopeDetection));
			Properties* block = config.addSubProperties("algorithmConfig", inner);
			// The dynamic range stays what the user set.
			if (!first)
				block->setParam("dynamicRange", dynamicRange());
			block->setParam("decimationFactor", m_settings.decimation);
			// On this thread, before the frame goes on to envelope detection's executor.
			envelope->configure(&config);
			m_envelopeKey = key;
			m_envelopeStale = clipped;
			m_automaticReference = settings.referenceAmplitude;
			std::lock_guard<std::mutex> lock(m_mutex);
			m_envelopeConfiguration = *block;
		}
		catch (const std::exception& e)
		{
			// A frame beamformed just before the rows followed its acquisition passes; the next
			// frame has the rows its acquisition needs.
			if (!first && m_fixedRows.load() == 0 && image.descriptor().height != m_rows.load())
				return;
			std::lock_guard<std::mutex> lock(m_mutex);
			m_failure = fmt::format(kEnvelopeRefused, e.what());
			m_arrived.notify_all();
		}
	}

	void StreamChain::raiseReferenceToPeak(Algorithm& envelope, const SharedImage& image)
	{
		// A 0 dB the user set in envelope detection's panel stays theirs, and warns as it does.
		Properties current;
		envelope.configuration(&current);
		const Properties* inner = current.subProperties("algorithmConfig");
		double reference = 0;
		if (!m_automaticReference || !inner || !inner->param(kReferenceAmplitude, reference) ||
		    reference != *m_automaticReference)
			return;
		double peak = 0;
		try
		{
			peak = envelopeSettings(image, image.components(), kLaterBeamformedFrame).referenceAmplitude;
		}
		catch (const std::exception&)
		{
			return;  // no echo, or rows envelope detection cannot take: nothing lies above 0 dB
		}
		if (!(peak > reference))
			return;
		Properties config;
		config.setParam("algorithmName", std::string(kEnvelopeDetection));
		config.addSubProperties("algorithmConfig")->setParam(kReferenceAmplitude, peak);
		// On this thread, before the frame goes on to envelope detection's executor.
		envelope.configure(&config);
		m_automaticReference = peak;
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_envelopeConfiguration)
			m_envelopeConfiguration->setParam(kReferenceAmplitude, peak);
	}

	void StreamChain::passOver(std::uint64_t deviceTime)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Bounded: a frame passed over may never reach the end (a queue drops it).
		constexpr std::size_t kMostPassedOver = 64;
		if (m_passedOver.size() >= kMostPassedOver)
			m_passedOver.pop_front();
		m_passedOver.push_back(deviceTime);
	}

	void StreamChain::lowerBeamformingScale()
	{
		Algorithm* beamforming = m_beamformingExecutor.load();
		if (!beamforming)
			return;
		// From the value the beamformer has now: the user may have set it in its panel.
		double scale = 1;
		Properties current;
		beamforming->configuration(&current);
		if (const Properties* inner = current.subProperties("algorithmConfig"))
			inner->param("outputValueScaling", scale);
		Properties config;
		config.setParam("algorithmName", std::string(kBeamforming));
		config.addSubProperties("algorithmConfig")
		    ->setParam("outputValueScaling", std::max(scale * kSaturationStep, kFaintestScale));
		beamforming->configure(&config);
	}

	void StreamChain::onScanConverted(const std::shared_ptr<const StreamData>& data)
	{
		const ImageStreamData* frame = imageData(data);
		if (!frame)
			return;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_framesOut >= m_frameLimit)
				return;
			const auto passed = std::find(m_passedOver.begin(), m_passedOver.end(), data->timestampDevice());
			if (passed != m_passedOver.end())
			{
				m_passedOver.erase(passed);
				return;
			}
		}
		// A host copy, made on this worker, which has the GL context the image may live in.
		auto set = std::make_shared<SharedImageSet>();
		set->setKind(frame->images()->kind());
		set->setModality(frame->images()->modality());
		set->add(std::make_shared<SharedImage>(*frame->images()->get(0)));
		std::lock_guard<std::mutex> lock(m_mutex);
		// Frames come out in the order emitted: those emitted before this one are not coming.
		const auto out = std::find(m_inFlight.begin(), m_inFlight.end(), data->timestampDevice());
		if (out != m_inFlight.end())
		{
			m_dropped += std::uint64_t(out - m_inFlight.begin());
			m_inFlight.erase(m_inFlight.begin(), out + 1);
		}
		m_frames.push_back({m_framesOut++, data->timestampDevice(), std::move(set), std::chrono::steady_clock::now()});
		m_arrived.notify_all();
	}

	void StreamChain::record(ImageFileRecorder& recorder)
	{
		std::lock_guard<std::mutex> lock(m_recordMutex);
		m_recorder = &recorder;
	}

	void StreamChain::stopRecording()
	{
		std::lock_guard<std::mutex> lock(m_recordMutex);
		m_recorder = nullptr;
	}

	std::optional<std::string> StreamChain::recordingFailure() const
	{
		std::lock_guard<std::mutex> lock(m_recordMutex);
		return m_recordingFailure;
	}

	SharedImageSet StreamChain::recordedFields() const
	{
		SharedImageSet fields;
		fields.setModality(4);
		std::lock_guard<std::mutex> lock(m_recordMutex);
		fields.setKind(m_recordedKind);
		return fields;
	}

	void StreamChain::setFrameLimit(std::uint64_t count)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_frameLimit = count;
	}

	std::optional<StreamChain::Frame> StreamChain::waitForFrame(std::chrono::steady_clock::time_point deadline)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_arrived.wait_until(lock, deadline, [&] { return !m_frames.empty() || m_failure; });
		if (m_frames.empty() || m_failure)
			return std::nullopt;
		Frame frame = std::move(m_frames.front());
		m_frames.pop_front();
		return frame;
	}

	std::optional<std::string> StreamChain::failure() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_failure;
	}

	void StreamChain::stepRefused(const std::string& reason)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_failure)
			m_failure = fmt::format(kStepRefused, reason);
		m_arrived.notify_all();
	}

	std::uint64_t StreamChain::framesOut() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_framesOut;
	}

	std::uint64_t StreamChain::framesDropped() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_dropped;
	}

	double StreamChain::dynamicRange() const
	{
		double dB = m_settings.dynamicRange;
		if (Algorithm* envelope = m_envelopeExecutor.load())
		{
			Properties current;
			envelope->configuration(&current);
			if (const Properties* inner = current.subProperties("algorithmConfig"))
				inner->param("dynamicRange", dB);
		}
		return dB;
	}

	std::optional<Properties> StreamChain::envelopeConfiguration() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_envelopeConfiguration;
	}

	std::string StreamChain::executorProblems() const
	{
		std::vector<std::string> problems;
		for (const Stage& stage : m_stages)
		{
			const int status = stage.executor->status();
			if (status != Algorithm::Success && status != Algorithm::Unknown)
				problems.push_back(fmt::format(kExecutorStatus, stage.name, status));
		}
		return fmt::format("{}", fmt::join(problems, "; "));
	}
}
