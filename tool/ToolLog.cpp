#include "ToolLog.h"

#include <velquari/Core/Log.h>

#include <atomic>

namespace Velquari::Tool
{
	namespace
	{
		std::atomic<int> g_errors{0};
	}

	ToolLog::ToolLog()
	{
		Log::setSink([](int level, const std::string& category, const std::string& message, const std::string& file,
		                int line) {
			if (level >= Log::Error)
				++g_errors;
			// Logged from inside the sink, the message goes to standard error in the log's own form.
			Log::log(level, category, message, file, line);
		});
	}

	ToolLog::~ToolLog()
	{
		Log::setSink({});
	}

	int ToolLog::errorCount()
	{
		return g_errors.load();
	}
}
