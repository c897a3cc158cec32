#include "ToolLog.h"

#include <velquari/Core/Log.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace Velquari::Tool
{
	namespace
	{
		std::atomic<int> g_errors{0};

		/// Errors since the last mark, in the order first logged, with how often each came.
		std::mutex g_repeatsMutex;
		std::vector<std::pair<std::string, int>> g_errorsSinceMark;

		/// Counts `text`; true when it was logged before since the last mark.
		bool countError(const std::string& text)
		{
			std::lock_guard<std::mutex> lock(g_repeatsMutex);
			for (auto& [seen, count] : g_errorsSinceMark)
				if (seen == text)
					return ++count > 1;
			// Bounded: distinct errors past this many are written and not kept.
			constexpr std::size_t kMostKept = 64;
			if (g_errorsSinceMark.size() < kMostKept)
				g_errorsSinceMark.emplace_back(text, 1);
			return false;
		}
	}

	ToolLog::ToolLog()
	{
		Log::setSink([](int level, const std::string& category, const std::string& message, const std::string& file,
		                int line) {
			if (level >= Log::Error)
			{
				++g_errors;
				if (countError(category + ": " + message))
					return;
			}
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

	void ToolLog::markProgress()
	{
		std::lock_guard<std::mutex> lock(g_repeatsMutex);
		g_errorsSinceMark.clear();
	}

	std::optional<std::string> ToolLog::repeatedError(int times)
	{
		std::lock_guard<std::mutex> lock(g_repeatsMutex);
		for (const auto& [text, count] : g_errorsSinceMark)
			if (count >= times)
				return text;
		return std::nullopt;
	}
}
