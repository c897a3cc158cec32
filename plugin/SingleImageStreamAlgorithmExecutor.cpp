#include "plugin/SingleImageStreamAlgorithmExecutor.h"

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Stream/ImageStreamData.h>

#include <algorithm>
#include <exception>

namespace Velquari::US
{
	namespace
	{
		// Not a member: the class is exported, and its inline static data would be a
		// process-unique symbol that keeps the library from being unloaded.
		constexpr const char* kLogCategory = "SingleImageStreamAlgorithmExecutor";
		constexpr const char* kNameRequired = "Algorithm name required to instantiate algorithm!";
		constexpr const char* kNoGlContext =
		    "ImageStreamData contains GL images, but the emitting thread does not have a GL context. Cannot "
		    "synchronize GL contexts. Results may be incomplete";
		constexpr const char* kCreated = "Created algorithm: {}";
		constexpr const char* kNotSequential = "Algorithm {} is not capable of processing images sequentially. "
		                                       "Implement the SequentialImageProcessor interface.";
		constexpr const char* kNotCreated = "Could not factory-create algorithm {}";
		constexpr const char* kIndexAtCreation = "Image index {} out of bounds for SharedImageSet with {} images.";
		constexpr const char* kIndexAtProcessing =
		    "Image index {} out of bounds for SharedImageSet with {} images. No processing will be performed.";
		constexpr int kRefusedStreamKind = 15;
		constexpr int kUnusable = 2;
	}

	SingleImageStreamAlgorithmExecutorPayload::SingleImageStreamAlgorithmExecutorPayload(
	    std::shared_ptr<SharedImageSet> set, std::optional<GL::SyncObject> sync)
	    : set(std::move(set)), sync(std::move(sync))
	{
	}
	SingleImageStreamAlgorithmExecutorPayload::SingleImageStreamAlgorithmExecutorPayload(
	    SingleImageStreamAlgorithmExecutorPayload&&) noexcept = default;
	SingleImageStreamAlgorithmExecutorPayload& SingleImageStreamAlgorithmExecutorPayload::operator=(
	    SingleImageStreamAlgorithmExecutorPayload&&) noexcept = default;
	SingleImageStreamAlgorithmExecutorPayload::~SingleImageStreamAlgorithmExecutorPayload() = default;

	SingleImageStreamAlgorithmExecutor::SingleImageStreamAlgorithmExecutor(ImageStream& input,
	                                                                       std::unique_ptr<Algorithm> algorithm)
	    : forceBlocking("forceBlocking", false, this),
	      processOnGpu("processOnGpu", false, this),
	      queueSize("queueSize", 5, this),
	      imageIndex("imageIndex", 0, this),
	      m_input(&input),
	      m_algorithm(std::move(algorithm)),
	      m_output(new SingleImageAlgorithmExecutorStream(input.topDown(), input.kind(), &input))
	{
		if (m_algorithm)
		{
			m_processor = dynamic_cast<SequentialImageProcessor*>(m_algorithm.get());
			if (m_processor)
				m_processor->setSequentialMode(true);
			m_algorithmName = m_algorithm->factoryInfo().name;
		}
		m_queue = std::make_unique<BackgroundThreadQueue<Payload>>(this, std::max(1, queueSize.value()));
		m_outputConnection = m_output->signalDestroyed.connect([this] { onOutputDestroyed(); });
		m_queue->start(true);
		m_inputConnection = input.dataSignal.connect([this](std::shared_ptr<const StreamData> data) { onStreamData(data); });
		m_inputDestroyedConnection = input.destroyedSignal.connect([this] { onInputDestroyed(); });
		queueSize.onChanged([this] { m_queue->setCapacity(queueSize.value()); });
	}

	SingleImageStreamAlgorithmExecutor::~SingleImageStreamAlgorithmExecutor()
	{
		// Without the executor mutex: disconnecting waits for an emission in progress, and the
		// worker may wait for the mutex inside `process`.
		SignalConnectionPtr input = takeInputConnection();
		for (const auto& connection : {input, m_inputDestroyedConnection, m_outputConnection})
			if (connection)
				connection->disconnect();
		m_queue->stop();
		SingleImageAlgorithmExecutorStream* output = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_ownsOutputStream)
				output = m_output;
			m_output = nullptr;
		}
		delete output;
	}

	bool SingleImageStreamAlgorithmExecutor::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<ImageStream*>(data.at(0));
		if (!stream || stream->kind() == kRefusedStreamKind)
			return false;
		if (out)
			*out = new SingleImageStreamAlgorithmExecutor(*stream, nullptr);
		return true;
	}

	void SingleImageStreamAlgorithmExecutor::compute()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_algorithm || !m_algorithmName.empty())
		{
			setStatus(Success);
			return;
		}
		Log::write(Log::Error, kLogCategory, "{}", kNameRequired);
		setStatus(kUnusable);
	}

	void SingleImageStreamAlgorithmExecutor::configure(const Properties* p)
	{
		if (!p)
			return;
		Algorithm::configure(p);
		std::string name;
		p->param("algorithmName", name);
		const Properties* config = p->subProperties("algorithmConfig");
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_algorithm && name == m_algorithmName)
		{
			if (config)
				m_algorithm->configure(config);
			m_algorithmConfig.reset();
			return;
		}
		m_algorithmName = name;
		if (config)
			m_algorithmConfig = std::make_unique<Properties>(*config);
	}

	void SingleImageStreamAlgorithmExecutor::configuration(Properties* p) const
	{
		if (!p)
			return;
		Algorithm::configuration(p);
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_algorithm)
		{
			p->setParam("algorithmName", m_algorithm->factoryInfo().name);
			m_algorithm->configuration(p->addSubProperties("algorithmConfig"));
			return;
		}
		p->setParam("algorithmName", m_algorithmName);
		if (m_algorithmConfig)
			p->addSubProperties("algorithmConfig", *m_algorithmConfig);
	}

	void SingleImageStreamAlgorithmExecutor::setStreamAlgorithmName(const std::string& name)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_algorithmName = name;
			m_algorithmConfig.reset();
		}
		connectInput();
	}

	void SingleImageStreamAlgorithmExecutor::connectInput()
	{
		ImageStream* input = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_inputConnection || !m_input)
				return;
			input = m_input;
		}
		SignalConnectionPtr connection =
		    input->dataSignal.connect([this](std::shared_ptr<const StreamData> data) { onStreamData(data); });
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_inputConnection)
			{
				m_inputConnection = std::move(connection);
				return;
			}
		}
		// Another thread connected meanwhile: one connection is enough.
		connection->disconnect();
	}

	SignalConnectionPtr SingleImageStreamAlgorithmExecutor::takeInputConnection()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return std::move(m_inputConnection);
	}

	std::string SingleImageStreamAlgorithmExecutor::streamAlgorithmName() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_algorithmName;
	}

	Algorithm* SingleImageStreamAlgorithmExecutor::streamAlgorithm() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_algorithm.get();
	}

	ImageStream* SingleImageStreamAlgorithmExecutor::inputStream() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_input;
	}

	SingleImageAlgorithmExecutorStream* SingleImageStreamAlgorithmExecutor::outputStream() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_output;
	}

	OwningDataList SingleImageStreamAlgorithmExecutor::takeOutput()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_ownsOutputStream = false;
		}
		return StreamAlgorithmBase::takeOutput();
	}

	void SingleImageStreamAlgorithmExecutor::resetStream()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_output = nullptr;
	}

	void SingleImageStreamAlgorithmExecutor::waitUntilCompleted() { m_queue->waitUntilEmpty(); }

	void SingleImageStreamAlgorithmExecutor::onStreamData(const std::shared_ptr<const StreamData>& data)
	{
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		if (!frame || frame->size() == 0 || m_outputGone.load())
			return;
		const bool hasContext = GL::ContextManager::hasCurrent();
		std::optional<GL::SyncObject> sync;
		if (frame->containsGlImage())
		{
			if (hasContext)
			{
				sync.emplace();
				GL::flush();
			}
			else
				Log::write(Log::Warning, kLogCategory, "{}", kNoGlContext);
		}
		TimestampedPayload<Payload> item;
		item.timestampDevice = frame->timestampDevice();
		item.timestampArrival = frame->timestampArrival();
		item.payload = std::make_shared<Payload>(frame->shallowCloneToSharedImageSet(), std::move(sync));
		if (!forceBlocking.value())
		{
			m_queue->push(std::move(item));
			return;
		}
		// Frames queued before a switch to blocking go first: while the worker still has some, this
		// one joins them. This thread never waits for the worker here: the worker may be in a slot
		// of the output that stops (joins) this thread, or that waits for this emission to end.
		if (m_queue->pushIfBehind(item))
			return;
		if (hasContext)
			process(std::move(item));
		else
			GL::runWithOpenGL([&] { process(std::move(item)); }, false);
	}

	void SingleImageStreamAlgorithmExecutor::process(TimestampedPayload<Payload> item)
	{
		if (!item.payload || !item.payload->set)
			return;
		if (item.payload->sync)
			item.payload->sync->wait();
		const std::shared_ptr<SharedImageSet>& set = item.payload->set;
		if (processOnGpu.value())
			GL::uploadGl(*set);

		const SequentialImageProcessor* processor = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			processor = m_processor;
		}
		if (!processor)
			instantiateAlgorithm(set);

		auto result = std::make_shared<SharedImageSet>();
		SingleImageAlgorithmExecutorStream* output = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_processor)
				return;
			const int i = imageIndex.value();
			if (i < 0 || i >= set->size())
			{
				Log::write(Log::Error, kLogCategory, kIndexAtProcessing, i, set->size());
				return;
			}
			// The image's own components: stream frames carry their acquisition on each image.
			auto [image, resultComponents] = m_processor->processImage(set->get(i), set->components(i));
			if (image)
			{
				image->components() = std::move(resultComponents);
				result->add(std::move(image));
			}
			output = m_output;
		}
		if (result->size() == 0 || !output)
			return;
		// The result's kind is that of its image (a beamformed frame of channel data is 2-D); its
		// modality stays the input's, as the algorithms' own compute keeps it.
		result->setKind(result->kindOfImages());
		result->setModality(set->modality());
		// The output stays whole while a frame is in process: its destruction stops this worker
		// (or, blocking, waits for the input's emission) before it goes.
		output->followResult(*result);
		auto data = std::make_shared<ImageStreamData>(output, result);
		data->setTimestampDevice(item.timestampDevice);
		data->setTimestampArrival(item.timestampArrival);
		output->emitFrame(std::move(data));
	}

	void SingleImageStreamAlgorithmExecutor::instantiateAlgorithm(const std::shared_ptr<const SharedImageSet>& set)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		if (m_processor || !set)
			return;
		if (m_algorithmName.empty())
		{
			setStatus(kUnusable);
			return;
		}
		const int i = imageIndex.value();
		if (i < 0 || i >= set->size())
		{
			Log::write(Log::Error, kLogCategory, kIndexAtCreation, i, set->size());
			setStatus(kUnusable);
			return;
		}
		// A one-image copy of image i with the set's description: the factory decides on it, and
		// it stays alive as the inner algorithm's input.
		auto sample = std::make_shared<SharedImageSet>();
		sample->setKind(set->kind());
		sample->setModality(set->modality());
		sample->setName(set->name());
		sample->components() = set->components();
		for (const auto& [key, value] : set->properties())
			sample->setProperty(key, value);
		sample->add(set->get(i)->clone(true));
		m_sampleSet = sample;

		// An unknown name, a declining algorithm and a throwing constructor are all a failed
		// creation: they must not end the worker.
		std::unique_ptr<Algorithm> created;
		try
		{
			created = FactoryRegistry::instance().createAlgorithmByName(m_algorithmName, DataList{sample.get()});
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, "Creating algorithm {} failed: {}", m_algorithmName, e.what());
		}
		catch (...)
		{
			Log::write(Log::Error, kLogCategory, "Creating algorithm {} failed with an unknown exception",
			           m_algorithmName);
		}

		if (created)
		{
			m_algorithm = std::move(created);
			Log::write(Log::Info, kLogCategory, kCreated, m_algorithm->factoryInfo().id);
			if (m_algorithmConfig)
			{
				m_algorithm->configure(m_algorithmConfig.get());
				m_algorithmConfig.reset();
			}
			m_processor = dynamic_cast<SequentialImageProcessor*>(m_algorithm.get());
			if (m_processor)
			{
				m_processor->setSequentialMode(true);
				lock.unlock();
				algorithmCreated.emit();
				return;
			}
			Log::write(Log::Error, kLogCategory, kNotSequential, m_algorithmName);
			m_algorithm.reset();
			m_algorithmName.clear();
			setStatus(kUnusable);
			return;
		}

		m_algorithmConfig.reset();
		m_processor = nullptr;
		Log::write(Log::Error, kLogCategory, kNotCreated, m_algorithmName);
		m_algorithmName.clear();
		setStatus(kUnusable);
		SignalConnectionPtr input = std::move(m_inputConnection);
		lock.unlock();
		if (input)
			input->disconnect();
	}

	void SingleImageStreamAlgorithmExecutor::onOutputDestroyed()
	{
		m_outputGone = true;
		// On the worker, the output is destroyed from one of its own slots, inside its emission: the
		// input's data signal is not taken there, since a blocking emitter takes the two the other way
		// round. The connection then stays, ignored, until the executor goes.
		if (!m_queue->onWorkerThread())
			if (SignalConnectionPtr input = takeInputConnection())
				input->disconnect();
		// From the worker itself (a downstream slot destroying the stream) this only requests the stop.
		m_queue->stop();
		std::lock_guard<std::mutex> lock(m_mutex);
		m_output = nullptr;
		m_ownsOutputStream = false;
	}

	void SingleImageStreamAlgorithmExecutor::onInputDestroyed()
	{
		if (SignalConnectionPtr input = takeInputConnection())
			input->disconnect();
		SingleImageAlgorithmExecutorStream* output = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_input = nullptr;
			output = m_output;
		}
		if (output)
			output->forgetInput();
	}
}

// The consumer interface for the executor's payload is part of the library's interface for other
// modules: instantiated here, once, with its vtable and special members.
template class Velquari::BackgroundThreadConsumer<Velquari::US::SingleImageStreamAlgorithmExecutorPayload>;
