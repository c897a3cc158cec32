#include <velquari/Core/Log.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace Velquari::Log
{
	int g_globalLevel = Info;

	namespace
	{
		const char* levelName(int level)
		{
			switch (level)
			{
				case Trace: return "TRACE";
				case Debug: return "DEBUG";
				case Info: return "INFO";
				case Warning: return "WARNING";
				case Error: return "ERROR";
				default: return nullptr;
			}
		}

		// "[LEVEL] category: message", one line on standard error.
		void writeToStandardError(int level, const std::string& category, const std::string& message,
		                          const std::string& file, int line) noexcept
		{
			try
			{
				const char* name = levelName(level);
				std::string text = name ? fmt::format("[{}] ", name) : fmt::format("[{}] ", level);
				if (!category.empty())
					text += category + ": ";
				text += message;
				if (!file.empty())
					text += fmt::format(" ({}:{})", file, line);
				text += '\n';
				std::fwrite(text.data(), 1, text.size(), stderr);
			}
			catch (...)
			{
				std::fputs("[LOG] message lost: out of memory\n", stderr);
			}
		}

		// The sink runs under this mutex, so that once `setSink` returns the previous sink is no
		// longer running on any thread (callers may then destroy what it captured).
		std::mutex& sinkMutex()
		{
			static std::mutex mutex;
			return mutex;
		}
		Sink& currentSink()
		{
			static Sink sink;
			return sink;
		}
		// Set while this thread runs the sink: a message logged from inside a sink goes to
		// standard error instead of deadlocking on the sink mutex.
		thread_local bool t_insideSink = false;
	}

	Sink setSink(Sink sink)
	{
		if (t_insideSink)
			throw std::logic_error("Log::setSink called from inside a log sink");
		std::lock_guard<std::mutex> lock(sinkMutex());
		std::swap(currentSink(), sink);
		return sink;
	}

	bool isAccepted(int level, const std::string&) { return level >= g_globalLevel; }

	void log(int level, const std::string& category, const std::string& message, const std::string& file, int line)
	{
		if (t_insideSink)
		{
			writeToStandardError(level, category, message, file, line);
			return;
		}
		std::lock_guard<std::mutex> lock(sinkMutex());
		const Sink& sink = currentSink();
		if (!sink)
		{
			writeToStandardError(level, category, message, file, line);
			return;
		}
		// A failing sink must not take the caller down (logging happens on paths that must not throw).
		t_insideSink = true;
		try
		{
			sink(level, category, message, file, line);
		}
		catch (const std::exception& e)
		{
			writeToStandardError(Error, "Log", std::string("The log sink failed: ") + e.what(), {}, -1);
			writeToStandardError(level, category, message, file, line);
		}
		catch (...)
		{
			writeToStandardError(Error, "Log", "The log sink failed", {}, -1);
			writeToStandardError(level, category, message, file, line);
		}
		t_insideSink = false;
	}
}
