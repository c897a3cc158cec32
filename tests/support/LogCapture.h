#pragma once

#include <velquari/Core/Log.h>

#include <mutex>
#include <string>
#include <vector>

namespace Velquari::Testing
{
	/// Collects every log message while alive (and lowers the global level to 0 so that
	/// debug messages are built); restores the previous sink and level when destroyed.
	class LogCapture
	{
	public:
		struct Entry
		{
			int level;
			std::string category;
			std::string message;
		};

		LogCapture() : m_previousLevel(Log::g_globalLevel)
		{
			Log::g_globalLevel = 0;
			m_previous = Log::setSink([this](int level, const std::string& category, const std::string& message,
			                                 const std::string&, int) {
				std::lock_guard<std::mutex> lock(mutex());
				m_entries.push_back({level, category, message});
			});
		}
		~LogCapture()
		{
			Log::setSink(m_previous);
			Log::g_globalLevel = m_previousLevel;
		}
		LogCapture(const LogCapture&) = delete;
		LogCapture& operator=(const LogCapture&) = delete;

		std::vector<Entry> entries() const
		{
			std::lock_guard<std::mutex> lock(mutex());
			return m_entries;
		}
		/// Whether a message of exactly that level, category and text was logged.
		bool contains(int level, const std::string& category, const std::string& message) const
		{
			for (const auto& e : entries())
				if (e.level == level && e.category == category && e.message == message)
					return true;
			return false;
		}
		/// Number of messages of that level or higher.
		int count(int minLevel = 0) const
		{
			int n = 0;
			for (const auto& e : entries())
				n += e.level >= minLevel;
			return n;
		}
		void clear()
		{
			std::lock_guard<std::mutex> lock(mutex());
			m_entries.clear();
		}

	private:
		/// One mutex for every capture, never destroyed: a capture's mutex on the stack would
		/// share its address with later tests' mutexes (std::mutex is destroyed without telling
		/// ThreadSanitizer), which then reports lock-order cycles between unrelated objects.
		static std::mutex& mutex()
		{
			static std::mutex m;
			return m;
		}
		std::vector<Entry> m_entries;
		Log::Sink m_previous;
		int m_previousLevel;
	};
}
