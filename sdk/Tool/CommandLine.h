#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Velquari::Tool
{
	/// One algorithm of a "run" chain: its id as given and its configuration file, if any.
	struct RunStep
	{
		std::string id;
		std::optional<std::string> config;
	};

	/// The tool's arguments after parsing: the command and what it was given.
	struct Arguments
	{
		/// The plug-in library to load.
		std::string plugin;
		/// "algorithms", "component", "info" or "run".
		std::string command;
		/// The algorithm or component id ("algorithms ID", "component ID", "run ID"); empty when not given.
		std::string id;
		/// "info FILE".
		std::string file;
		std::optional<std::string> input;
		std::optional<std::string> output;
		std::optional<std::string> config;
		std::optional<std::string> png;
		/// "run": the algorithms in the order they are applied (at least one).
		std::vector<RunStep> steps;
	};

	/// What parsing the command line came to.
	struct ParseResult
	{
		/// Set when the tool is to end at once with this code (help shown, or bad arguments
		/// reported on standard error); `arguments` is meaningless then.
		std::optional<int> exitCode;
		Arguments arguments;
	};

	/// Parses argv with the tool's commands and options ("--name value" or "--name=value";
	/// "--plugin" anywhere). "--help" prints the tool's or a command's help on standard output;
	/// bad arguments print the problem and a hint on standard error and give exit code 2.
	ParseResult parseCommandLine(int argc, char** argv, const std::string& defaultPlugin);
}
