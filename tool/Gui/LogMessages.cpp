#include "LogMessages.h"

namespace Velquari::Tool
{
	LogMessages::LogMessages()
	{
		// The previous sink is taken out first and kept before this one runs: messages logged in
		// between go to standard error.
		m_previous = Log::setSink({});
		Log::setSink([this](int level, const std::string& category, const std::string& message,
		                    const std::string& file, int line) {
			keep(level, category, message);
			if (m_previous)
				m_previous(level, category, message, file, line);
			else
				Log::log(level, category, message, file, line);  // from inside a sink: standard error
		});
	}

	LogMessages::~LogMessages() { Log::setSink(m_previous); }

	void LogMessages::keep(int level, const std::string& category, const std::string& message)
	{
		if (level < Log::Warning)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		Message kept{level, category, message, ++m_serial};
		m_byCategory[category] = kept;
		m_last = std::move(kept);
	}

	std::optional<LogMessages::Message> LogMessages::last() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_last;
	}

	std::map<std::string, LogMessages::Message> LogMessages::lastByCategory() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_byCategory;
	}
}
