#pragma once

#include <velquari/Core/Log.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Velquari::Tool
{
	/// Keeps the last warning or error logged, and the last one of each category, while it
	/// lives: it is the log's sink from construction to destruction, and every message still goes
	/// where it went before (the previous sink, or standard error).
	///
	/// Threads: messages arrive from any thread; the readers may run on any thread.
	class LogMessages
	{
	public:
		struct Message
		{
			int level = 0;
			std::string category;
			std::string text;
			/// Counts the messages kept, so that a reader sees whether a new one came.
			std::uint64_t serial = 0;
		};

		LogMessages();
		/// Puts the previous sink back; once it returns, this sink runs nowhere.
		~LogMessages();
		LogMessages(const LogMessages&) = delete;
		LogMessages& operator=(const LogMessages&) = delete;

		std::optional<Message> last() const;
		/// The last message of each category, by category.
		std::map<std::string, Message> lastByCategory() const;

	private:
		void keep(int level, const std::string& category, const std::string& message);

		mutable std::mutex m_mutex;
		std::optional<Message> m_last;
		std::map<std::string, Message> m_byCategory;
		std::uint64_t m_serial = 0;
		Log::Sink m_previous;
	};
}
