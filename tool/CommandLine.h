#pragma once

#include <array>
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

	/// What "stream" simulates and how long it runs.
	struct StreamOptions
	{
		/// An acquisition sequence (XML); the built-in plane-wave sequence when not given.
		std::optional<std::string> sequence;
		/// Scan-converted frames to run (default 20 unless a duration is given).
		std::optional<int> frames;
		/// Seconds to run.
		std::optional<double> duration;
		/// Longest wait, in seconds, for a frame out of the chain (60 when not given).
		std::optional<double> timeout;
		/// Write every k-th frame as a PNG of its own (0: only the last frame).
		int every = 0;
		std::optional<std::string> record;
		/// "point" or "grid".
		std::string phantom = "point";
		/// Standard deviation of the noise; the stream's default when not given.
		std::optional<double> noise;
		/// "simple" or "simus".
		std::string echoSimulator = "simple";
		/// Seconds a SIMUS simulation may run; the stream's default when not given.
		std::optional<double> simusTimeLimit;
		/// "int16" or "float".
		std::string pixelType = "int16";
		/// The semantic axis held by memory axes x, y and z (0 channels, 1 samples, 2 events).
		std::array<int, 3> layout{0, 1, 2};
		/// Frames per second the stream emits; the stream's default when not given.
		std::optional<double> rate;
		/// Beamformed rows; when not given they follow each acquisition's depth and pulse frequency.
		std::optional<int> rows;
	};

	/// The tool's arguments after parsing: the command and what it was given.
	struct Arguments
	{
		/// The plug-in library to load.
		std::string plugin;
		/// "algorithms", "component", "info", "recover", "run", "stream" or "gui".
		std::string command;
		/// The algorithm or component id ("algorithms ID", "component ID", "run ID"); empty when not given.
		std::string id;
		/// "info FILE", "recover FILE".
		std::string file;
		std::optional<std::string> input;
		std::optional<std::string> output;
		std::optional<std::string> config;
		std::optional<std::string> png;
		/// "run": the algorithms in the order they are applied (at least one).
		std::vector<RunStep> steps;
		StreamOptions stream;
		/// "gui --screenshot FILE.png".
		std::optional<std::string> screenshot;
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
