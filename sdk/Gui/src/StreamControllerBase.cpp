/*
 * Connects a panel to its stream algorithm and bound stream, clearing each stored pointer from the
 * owner's destruction signal; both pointers are atomic because those signals may fire on other
 * threads.
 */
#include <velquari/Gui/StreamControllerBase.h>

#include <velquari/Lib/Algorithm.h>
#include <velquari/Stream/Stream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

namespace Velquari
{
	StreamControllerBase::StreamControllerBase(StreamAlgorithmBase* algorithm, bool startStream, QWidget* parent)
	    : QWidget(parent), m_algorithm(algorithm), m_startStream(startStream)
	{
		// Only an algorithm that is also an `Algorithm` reports its destruction; for others,
		// `m_algorithm` is never cleared.
		if (auto* asAlgorithm = dynamic_cast<Algorithm*>(algorithm))
			m_algorithmDestroyedConnection =
			    asAlgorithm->destroyedSignal.connect([this] { m_algorithm.store(nullptr); });
	}

	StreamControllerBase::~StreamControllerBase()
	{
		// Waits for a destruction signal in progress on another thread.
		for (const auto& connection : {m_destroyedConnection, m_algorithmDestroyedConnection})
			if (connection)
				connection->disconnect();
	}

	void StreamControllerBase::init()
	{
		StreamAlgorithmBase* algorithm = m_algorithm.load();
		if (!algorithm)
			return;
		if (!algorithm->stream())
			if (auto* asAlgorithm = dynamic_cast<Algorithm*>(algorithm))
				asAlgorithm->compute();
		bind(algorithm->stream());
		Stream* current = stream();
		if (m_startStream && current && !current->isRunning())
			current->startAsync();
	}

	void StreamControllerBase::bind(Stream* stream)
	{
		// Rebinding the same stream keeps its existing connection.
		if (stream == m_stream.load())
			return;
		if (m_destroyedConnection)
			m_destroyedConnection->disconnect();
		m_destroyedConnection.reset();
		m_stream.store(stream);
		if (stream)
			m_destroyedConnection = stream->destroyedSignal.connect([this, stream] {
				// Clears only if this stream is still the bound one, so a late signal from an
				// earlier stream cannot clear a newer binding.
				Stream* expected = stream;
				m_stream.compare_exchange_strong(expected, nullptr);
			});
	}
}
