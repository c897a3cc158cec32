#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace Velquari::Tool
{
	/// Exit codes of the host tool; the usage text lists them.
	enum ExitCode : int
	{
		Success = 0,
		AlgorithmFailed = 1,
		BadArguments = 2,
		FileError = 3,
		UnknownId = 4,
		IncompatibleData = 5,
		PluginError = 6
	};

	/// A failure that ends the tool with a message on standard error and an exit code.
	class ToolError : public std::runtime_error
	{
	public:
		ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), m_code(code) {}
		ExitCode code() const { return m_code; }
		/// Whether the message is on standard error already (see `reportNow`).
		bool reported() const { return m_reported; }
		/// The signal the tool ends by once it has said why (see `endBySignal`), or 0.
		int signal() const { return m_signal; }

		/// Writes the message on standard error now, as the tool's end would, which then does not
		/// write it again: for a failure found while a step is still busy, which the way out waits for.
		ToolError& reportNow()
		{
			std::fprintf(stderr, "velquari: %s\n", what());
			std::fflush(stderr);
			m_reported = true;
			return *this;
		}

		/// The tool ends as `signal` ends a process (its parent sees a process ended by it): for a
		/// run the user stopped with it that made nothing.
		ToolError& endBySignal(int signal)
		{
			m_signal = signal;
			return *this;
		}

	private:
		ExitCode m_code;
		bool m_reported = false;
		int m_signal = 0;
	};
}
