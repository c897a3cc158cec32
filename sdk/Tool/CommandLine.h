#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::Tool
{
	/// The tool's arguments: a command, its positional arguments and "--name value" options
	/// (anywhere on the line; "--plugin" belongs to every command).
	struct CommandLine
	{
		std::string command;
		std::vector<std::string> positional;
		/// Option name with its dashes ("--input") -> value.
		std::map<std::string, std::string> options;
		bool help = false;

		/// Parses argv; throws ToolError(BadArguments) for a missing value or a repeated option.
		static CommandLine parse(int argc, char** argv);

		/// Checks the options and the number of positional arguments of the command (`what`
		/// describes them for the message, e.g. "one ALGORITHM_ID"); throws ToolError(BadArguments).
		void check(const std::vector<std::string>& allowed, const std::vector<std::string>& required,
		           std::size_t positionalCount, const std::string& what) const;

		std::optional<std::string> option(const std::string& name) const;
	};

	/// The usage text, naming the default plug-in.
	std::string usage(const std::string& defaultPlugin);
}
