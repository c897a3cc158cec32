#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>

namespace Velquari
{
	/// The host's log. A message is built only when its level passes `g_globalLevel` and
	/// `isAccepted`; it then goes to the installed sink (standard error by default).
	namespace Log
	{
		enum Level : int
		{
			Trace = 0,
			Debug = 1,
			Info = 2,
			Warning = 3,
			Error = 4
		};

		/// Messages below this level are dropped before they are formatted.
		extern int g_globalLevel;

		/// Receives every accepted message. `file` is empty and `line` -1 for the plug-in's messages.
		using Sink = std::function<void(int level, const std::string& category, const std::string& message,
		                                const std::string& file, int line)>;

		/// Installs a sink and returns the previous one; an empty sink restores standard error.
		/// Sinks run one at a time under a mutex: once this returns, the previous sink is not
		/// running anywhere. Calling it from inside a sink throws std::logic_error.
		Sink setSink(Sink sink);

		/// Whether a message of that level and category would be written (category filters are the host's;
		/// ours accept every category at or above `g_globalLevel`).
		bool isAccepted(int level, const std::string& category);

		/// Writes one message to the sink; thread-safe. Never throws from the sink: a sink that
		/// throws, and a message logged from inside a sink, go to standard error instead.
		/// Standard error gets "[LEVEL] category: message" (" (file:line)" when a file is given).
		void log(int level, const std::string& category, const std::string& message, const std::string& file = {},
		         int line = -1);

		/// Formats with fmt and logs, only when the message passes the filters.
		template <class... Args>
		void write(int level, const std::string& category, fmt::format_string<Args...> format, Args&&... args)
		{
			if (level < g_globalLevel || !isAccepted(level, category))
				return;
			log(level, category, fmt::format(format, std::forward<Args>(args)...), {}, -1);
		}
	}
}
