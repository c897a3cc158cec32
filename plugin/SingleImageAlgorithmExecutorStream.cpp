/*
 * Forwards start, stop, pause and resume to the input image stream, reading the input pointer
 * under its own mutex so that the executor can clear it through forgetInput when the input is
 * destroyed; the destructor closes the stream before announcing its destruction.
 */
#include "plugin/SingleImageAlgorithmExecutorStream.h"

namespace Velquari::US
{
	SingleImageAlgorithmExecutorStream::SingleImageAlgorithmExecutorStream(bool topDown, int kind, ImageStream* input)
	    : m_topDown(topDown), m_input(input)
	{
		setKind(kind);
	}

	SingleImageAlgorithmExecutorStream::~SingleImageAlgorithmExecutorStream()
	{
		close();
		signalDestroyed.emit();
	}

	ImageStream* SingleImageAlgorithmExecutorStream::input() const
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		return m_input;
	}

	void SingleImageAlgorithmExecutorStream::forgetInput()
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		m_input = nullptr;
	}

	bool SingleImageAlgorithmExecutorStream::supportsPausing() const
	{
		ImageStream* in = input();
		return in && in->supportsPausing();
	}

	// With no input, start and stop report success so the stream can still open and close, while
	// pause and resume report failure.
	bool SingleImageAlgorithmExecutorStream::startImpl()
	{
		ImageStream* in = input();
		return !in || in->start();
	}

	bool SingleImageAlgorithmExecutorStream::stopImpl()
	{
		ImageStream* in = input();
		return !in || in->stop();
	}

	bool SingleImageAlgorithmExecutorStream::pauseImpl()
	{
		ImageStream* in = input();
		return in && in->pause();
	}

	bool SingleImageAlgorithmExecutorStream::resumeImpl()
	{
		ImageStream* in = input();
		return in && in->resume();
	}
}
