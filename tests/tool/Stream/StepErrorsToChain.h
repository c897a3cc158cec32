#pragma once

#include "StreamChain.h"

#include <velquari/Core/Log.h>

#include <string>

namespace Velquari::Tool::Testing
{
	/// While alive, every error logged (a step that refused a frame says why in the log) is told
	/// to `chain` as a step's refusal, which ends its waits at once; every message still goes to
	/// standard error. Declared after the chain: it goes first.
	class StepErrorsToChain
	{
	public:
		explicit StepErrorsToChain(StreamChain& chain)
		    : m_previous(Log::setSink([&chain](int level, const std::string& category, const std::string& message,
		                                       const std::string& file, int line) {
			    if (level >= Log::Error)
				    chain.stepRefused(category + ": " + message);
			    // Logged from inside the sink, the message goes to standard error.
			    Log::log(level, category, message, file, line);
		    }))
		{
		}
		~StepErrorsToChain() { Log::setSink(m_previous); }
		StepErrorsToChain(const StepErrorsToChain&) = delete;
		StepErrorsToChain& operator=(const StepErrorsToChain&) = delete;

	private:
		Log::Sink m_previous;
	};
}
