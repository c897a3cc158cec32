#pragma once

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

	private:
		ExitCode m_code;
	};
}
