#include <velquari/Stream/StreamAlgorithmExecutor.h>

#include <velquari/Stream/ExecutorOutputStream.h>

#include <velquari/Core/Log.h>
#include <velquari/GL/Context.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/SyncObject.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStreamData.h>

#include <optional>

namespace Velquari
{
	namespace detail
	{
		/// One frame on its way to the worker.
		struct ExecutorFrame
		{
			std::shared_ptr<SharedImageSet> set;
			/// Set after the frame's GL images were written, in the emitter's context.
			std::optional<GL::SyncObject> sync;
			std::uint64_t timestampDevice = 0;
			std::uint64_t timestampArrival = 0;
		};
	}

	StreamAlgorithmExecutor::StreamAlgorithmExecutor(ImageStream& input, std::unique_ptr<Algorithm> algorithm)
	    : blocking("blocking", false, this),
	      queueSize("queueSize", 5, this),
	      m_algorithm(std::move(algorithm)),
	      m_input(&input),
	      m_queue(std::make_unique<DropOldestQueue<detail::ExecutorFrame>>(queueSize.value()))
	{
		m_output = new ExecutorOutputStream(input.topDown(), input.kind(), &input);
		if (m_algorithm)
		{
			m_processor = dynamic_cast<const SequentialImageProcessor*>(m_algorithm.get());
			if (auto* processor = dynamic_cast<SequentialImageProcessor*>(m_algorithm.get()))
				processor->setSequentialMode(true);
			m_algorithmName = m_algorithm->factoryInfo().name;
		}
		// Frames the smaller queue drops are done: their waiters must not wait for them.
		queueSize.onChanged([this] { frameDone(m_queue->setCapacity(queueSize.value())); });
		m_worker = std::thread([this] { runWorker(); });
		m_outputDestroyedConnection = m_output->signalDestroyed.connect([this] { onOutputDestroyed(); });
		m_inputDestroyedConnection = input.destroyedSignal.connect([this] { onInputDestroyed(); });
		m_inputConnection =
		    input.dataSignal.connect([this](std::shared_ptr<const StreamData> data) { onStreamData(data); });
	}

	StreamAlgorithmExecutor::~StreamAlgorithmExecutor()
	{
		// Connections first (each waits for an emission in progress), then the worker, before
		// anything they use goes.
		for (const auto& c : {m_inputConnection, m_inputDestroyedConnection, m_outputDestroyedConnection})
			if (c)
				c->disconnect();
		stopWorker();
		if (m_worker.joinable())
			m_worker.join();
		ExecutorOutputStream* output = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_ownsOutput && !isOutputTaken())
				output = m_output;
			m_output = nullptr;
		}
		delete output;
	}

	std::unique_ptr<StreamAlgorithmExecutor> StreamAlgorithmExecutor::forStream(ImageStream& input,
	                                                                            const std::string& displayName)
	{
		auto executor = std::make_unique<StreamAlgorithmExecutor>(input, nullptr);
		executor->blocking = false;
		executor->queueSize = 1;
		executor->setStreamAlgorithmName(displayName);
		return executor;
	}

	void StreamAlgorithmExecutor::setStreamAlgorithmName(const std::string& displayName)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_algorithmName = displayName;
	}

	std::string StreamAlgorithmExecutor::streamAlgorithmName() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_algorithmName;
	}

	Algorithm* StreamAlgorithmExecutor::streamAlgorithm() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_algorithm.get();
	}

	ImageStream* StreamAlgorithmExecutor::inputStream() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_input;
	}

	ImageStream* StreamAlgorithmExecutor::outputStream() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_output;
	}

	Stream* StreamAlgorithmExecutor::stream() const { return outputStream(); }

	void StreamAlgorithmExecutor::compute()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_algorithm || !m_algorithmName.empty())
		{
			setStatus(Success);
			return;
		}
		Log::write(Log::Error, kLogCategory, "An algorithm name is required to run an algorithm on the stream");
		setStatus(2);
	}

	OwningDataList StreamAlgorithmExecutor::takeOutput()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_ownsOutput = false;
		}
		return StreamAlgorithmBase::takeOutput();
	}

	void StreamAlgorithmExecutor::resetStream()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_output = nullptr;
	}

	void StreamAlgorithmExecutor::onStreamData(const std::shared_ptr<const StreamData>& data)
	{
		const auto* imageData = dynamic_cast<const ImageStreamData*>(data.get());
		if (!imageData || imageData->size() == 0)
			return;
		detail::ExecutorFrame frame;
		frame.set = imageData->shallowCloneToSharedImageSet();
		frame.timestampDevice = data->timestampDevice();
		frame.timestampArrival = data->timestampArrival();
		const bool hasContext = GL::ContextManager::hasCurrent();
		if (hasContext && imageData->containsGlImage())
		{
			frame.sync.emplace();
			GL::flush();
		}
		bool queued = true;
		{
			// Blocking, a frame is processed here unless frames queued before the switch are still
			// ahead of it: then it joins them, so that it does not overtake them, and this thread
			// does not wait for the worker (which may be in a slot of the output that stops, and
			// joins, this very thread). This thread is the only producer: nothing is queued between
			// this check and the processing.
			std::lock_guard<std::mutex> lock(m_idleMutex);
			if (blocking.value() && (m_framesInFlight == 0 || m_workerEnded))
				queued = false;
			else
				++m_framesInFlight;
		}
		if (!queued)
		{
			process(frame);
			return;
		}
		const int dropped = m_queue->push(std::move(frame));
		frameDone(dropped < 0 ? 1 : dropped);
	}

	void StreamAlgorithmExecutor::frameDone(int count)
	{
		if (count == 0)
			return;
		{
			std::lock_guard<std::mutex> lock(m_idleMutex);
			m_framesInFlight -= count;
		}
		m_idleCondition.notify_all();
	}

	void StreamAlgorithmExecutor::waitUntilIdle()
	{
		std::unique_lock<std::mutex> lock(m_idleMutex);
		m_idleCondition.wait(lock, [&] { return m_framesInFlight <= 0 || m_workerEnded; });
	}

	void StreamAlgorithmExecutor::runWorker()
	{
		std::unique_ptr<GL::Context> context;
		try
		{
			context = GL::ContextManager::get().createContext();
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Warning, kLogCategory, "The worker runs without a GL context: {}", e.what());
		}
		while (std::optional<detail::ExecutorFrame> frame = m_queue->pop())
		{
			try
			{
				process(*frame);
			}
			catch (const std::exception& e)
			{
				Log::write(Log::Error, kLogCategory, "A frame could not be processed: {}", e.what());
			}
			frame.reset();
			if (context)
				GL::flush();
			frameDone(1);
		}
		{
			std::lock_guard<std::mutex> lock(m_idleMutex);
			m_workerEnded = true;
		}
		m_idleCondition.notify_all();
	}

	void StreamAlgorithmExecutor::stopWorker() { m_queue->close(); }

	void StreamAlgorithmExecutor::createAlgorithm(const SharedImageSet& set)
	{
		if (m_algorithmName.empty() || set.size() == 0)
			return;
		// A one-image set of the first image, with the set's description, for the factory.
		auto sample = std::make_shared<SharedImageSet>();
		sample->setKind(set.kind());
		sample->setModality(set.modality());
		sample->components() = set.components();
		sample->add(set.get(0)->clone(true));
		std::unique_ptr<Algorithm> algorithm;
		try
		{
			algorithm = FactoryRegistry::instance().createAlgorithmByName(m_algorithmName, DataList{sample.get()});
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, "Creating algorithm '{}' failed: {}", m_algorithmName, e.what());
		}
		if (!algorithm)
		{
			Log::write(Log::Error, kLogCategory, "Could not create algorithm '{}' for the stream's images",
			           m_algorithmName);
			m_algorithmName.clear();
			setStatus(2);
			return;
		}
		auto* processor = dynamic_cast<SequentialImageProcessor*>(algorithm.get());
		if (!processor)
		{
			Log::write(Log::Error, kLogCategory, "Algorithm '{}' cannot process images one at a time",
			           m_algorithmName);
			m_algorithmName.clear();
			setStatus(2);
			return;
		}
		processor->setSequentialMode(true);
		m_processor = processor;
		m_algorithm = std::move(algorithm);
	}

	void StreamAlgorithmExecutor::process(detail::ExecutorFrame& frame)
	{
		if (!frame.set)
			return;
		if (frame.sync && GL::ContextManager::hasCurrent())
			frame.sync->wait();
		const SharedImageSet& set = *frame.set;
		auto result = std::make_shared<SharedImageSet>();
		ExecutorOutputStream* output = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_processor)
				createAlgorithm(set);
			if (!m_processor || !m_output)
				return;
			for (int i = 0; i < set.size(); ++i)
			{
				// The image's own components: stream frames carry their description on each image.
				auto [image, components] = m_processor->processImage(set.get(i), set.components(i));
				if (!image)
					return;
				image->components() = std::move(components);
				result->add(std::move(image));
			}
			output = m_output;
		}
		// The output stays while this frame is in process: its destruction waits for the worker
		// (or, in blocking mode, for the input's emission) before it lets go of the stream.
		// The result's kind is that of its images (a beamformed frame of channel data is 2-D);
		// its modality stays the input's, as the algorithms' own compute keeps it.
		result->setKind(result->kindOfImages());
		result->setModality(set.modality());
		output->followResult(*result);
		auto data = std::make_shared<ImageStreamData>(output, result);
		data->setTimestampDevice(frame.timestampDevice);
		data->setTimestampArrival(frame.timestampArrival);
		output->emitFrame(std::move(data));
	}

	void StreamAlgorithmExecutor::onOutputDestroyed()
	{
		if (m_inputConnection)
			m_inputConnection->disconnect();
		stopWorker();
		// Joined here unless the output is destroyed on the worker itself (then by the destructor).
		if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
			m_worker.join();
		std::lock_guard<std::mutex> lock(m_mutex);
		m_output = nullptr;
	}

	void StreamAlgorithmExecutor::onInputDestroyed()
	{
		if (m_inputConnection)
			m_inputConnection->disconnect();
		ExecutorOutputStream* output = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_input = nullptr;
			output = m_output;
		}
		if (output)
			output->forgetInput();
	}
}
