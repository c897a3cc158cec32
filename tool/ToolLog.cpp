#include "ToolLog.h"

#include <velquari/Core/Log.h>

#include <atomic>
#include <cstdio>

namespace Velquari::Tool
{
	namespace
	{
		std::atomic<int> g_errors{0};

		const char* levelName(int level)
		{
			switch (level)
			{
				case Log::Trace: return "TRACE";
				case Log::Debug: return "DEBUG";
				case Log::Info: return "INFO";
				case Log::Warning: return "WARNING";
				case Log::Error: return "ERROR";
				default: return nullptr;
			}
		}
	}

	ToolLog::ToolLog()
	{
		Log::setSink([](int level, const std::string& category, const std::string& message, const std::string& file,
		                int line) {
			if (level >= Log::Error)
				++g_errors;
			const char* name = levelName(level);
			std::string text = name ? fmt::format("[{}] ", name) : fmt::format("[{}] ", level);
			if (!category.empty())
				text += category + ": ";
			text += message;
			if (!file.empty())
				text += fmt::format(" ({}:{})", file, line);
			text += '\n';
			std::fwrite(text.data(), 1, text.size(), stderr);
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
