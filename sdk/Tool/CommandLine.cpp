#include "CommandLine.h"

#include "Messages.h"
#include "ToolError.h"

#include <fmt/format.h>

#include <algorithm>

namespace Velquari::Tool
{
	CommandLine CommandLine::parse(int argc, char** argv)
	{
		CommandLine line;
		for (int i = 1; i < argc; ++i)
		{
			const std::string arg = argv[i];
			if (arg == "--help" || arg == "-h")
				line.help = true;
			else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0)
			{
				if (i + 1 >= argc)
					throw ToolError(BadArguments, fmt::format(Messages::missingValue, arg));
				if (!line.options.emplace(arg, argv[++i]).second)
					throw ToolError(BadArguments, fmt::format(Messages::repeatedOption, arg));
			}
			else if (line.command.empty())
				line.command = arg;
			else
				line.positional.push_back(arg);
		}
		return line;
	}

	void CommandLine::check(const std::vector<std::string>& allowed, const std::vector<std::string>& required,
	                        std::size_t positionalCount, const std::string& what) const
	{
		for (const auto& [name, value] : options)
			if (name != "--plugin" && std::find(allowed.begin(), allowed.end(), name) == allowed.end())
				throw ToolError(BadArguments, fmt::format(Messages::unknownOption, command, name));
		for (const std::string& name : required)
			if (!options.count(name))
				throw ToolError(BadArguments, fmt::format(Messages::missingOption, command, name));
		if (positional.size() != positionalCount)
			throw ToolError(BadArguments, fmt::format(Messages::positionalCount, command, what, positional.size()));
	}

	std::optional<std::string> CommandLine::option(const std::string& name) const
	{
		const auto it = options.find(name);
		if (it == options.end())
			return std::nullopt;
		return it->second;
	}

	std::string usage(const std::string& defaultPlugin)
	{
		return fmt::format(
		    "usage: velquari [--plugin PATH] COMMAND [ARGUMENTS]\n"
		    "\n"
		    "Loads a plug-in like the host application does and uses what it registers.\n"
		    "\n"
		    "commands:\n"
		    "  algorithms\n"
		    "      list the registered algorithms: full id, menu path and flags, tab-separated\n"
		    "  component ID [--config FILE.xml]\n"
		    "      create the data component ID, configure it from FILE.xml and print its configuration\n"
		    "      as XML; for a FrameAcquisition also the configuration of every computed event\n"
		    "  info FILE\n"
		    "      describe the image set in FILE (.qxf): kind, modality, images, data components\n"
		    "  run ALGORITHM_ID --input FILE [--config FILE.xml] --output FILE [--png FILE]\n"
		    "      run an algorithm (full id such as Quorvane.Beamforming, or its short id) on the image\n"
		    "      set in FILE, write the result as .qxf and, with --png, its first image as a PNG\n"
		    "      (decibels of the magnitude over 60 dB)\n"
		    "\n"
		    "options:\n"
		    "  --plugin PATH  the plug-in library to load (default: {})\n"
		    "  --help         show this text\n"
		    "\n"
		    "exit codes: 0 success, 1 the algorithm failed, 2 bad arguments, 3 a file could not be read or\n"
		    "written, 4 unknown algorithm or component id, 5 the algorithm does not accept the data,\n"
		    "6 the plug-in could not be loaded. Log messages go to standard error.\n",
		    defaultPlugin.empty() ? "none" : defaultPlugin);
	}
}
