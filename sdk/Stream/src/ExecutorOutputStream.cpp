/*
 * Forwards the output stream's start, stop, pause and resume to the input stream, whose pointer is
 * read and cleared under its own mutex, so `forgetInput` may run while another thread forwards.
 */
#include <velquari/Stream/ExecutorOutputStream.h>

#include <velquari/Lib/SharedImageSet.h>

namespace Velquari
{
	ExecutorOutputStream::ExecutorOutputStream(bool topDown, int kind, ImageStream* input)
	    : m_topDown(topDown), m_input(input)
	{
		setKind(kind);
	}

	ExecutorOutputStream::~ExecutorOutputStream()
	{
		// Closed before the signal, so receivers see a stream whose stop has already been passed
		// to the input.
		close();
		signalDestroyed.emit();
	}

	void ExecutorOutputStream::followResult(const SharedImageSet& result)
	{
		const int kind = result.kind();
		// For example kind 3 gives 5, kind 4 gives 6 and kind 7 gives 0.
		setKind(kind == 1 || kind == 3 ? 5 : kind == 2 || kind == 4 ? 6 : 0);
		setModality(result.modality());
	}

	ImageStream* ExecutorOutputStream::input() const
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		return m_input;
	}

	void ExecutorOutputStream::forgetInput()
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		m_input = nullptr;
	}

	bool ExecutorOutputStream::supportsPausing() const
	{
		ImageStream* in = input();
		return in && in->supportsPausing();
	}

	bool ExecutorOutputStream::startImpl()
	{
		ImageStream* in = input();
		// Without an input, start and stop succeed while pause and resume fail.
		return !in || in->start();
	}

	bool ExecutorOutputStream::stopImpl()
	{
		ImageStream* in = input();
		return !in || in->stop();
	}

	bool ExecutorOutputStream::pauseImpl()
	{
		ImageStream* in = input();
		return in && in->pause();
	}

	bool ExecutorOutputStream::resumeImpl()
	{
		ImageStream* in = input();
		return in && in->resume();
	}
}
