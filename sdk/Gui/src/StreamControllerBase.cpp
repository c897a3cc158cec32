#include <velquari/Gui/StreamControllerBase.h>

#include <velquari/Lib/Algorithm.h>
#include <velquari/Stream/Stream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

namespace Velquari
{
	StreamControllerBase::StreamControllerBase(StreamAlgorithmBase* algorithm, bool startStream, QWidget* parent)
	    : QWidget(parent), m_algorithm(algorithm), m_startStream(startStream)
	{
	}

	StreamControllerBase::~StreamControllerBase()
	{
		// Waits for a destruction signal in progress on another thread.
		if (m_destroyedConnection)
			m_destroyedConnection->disconnect();
	}

	void StreamControllerBase::init()
	{
		if (!m_algorithm)
			return;
		if (!m_algorithm->stream())
			if (auto* algorithm = dynamic_cast<Algorithm*>(m_algorithm))
				algorithm->compute();
		bind(m_algorithm->stream());
		Stream* current = stream();
		if (m_startStream && current && !current->isRunning())
			current->startAsync();
	}

	void StreamControllerBase::bind(Stream* stream)
	{
		if (stream == m_stream.load())
			return;
		if (m_destroyedConnection)
			m_destroyedConnection->disconnect();
		m_destroyedConnection.reset();
		m_stream.store(stream);
		if (stream)
			m_destroyedConnection = stream->destroyedSignal.connect([this, stream] {
				Stream* expected = stream;
				m_stream.compare_exchange_strong(expected, nullptr);
			});
	}
}
