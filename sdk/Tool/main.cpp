// velquari: the host tool. It loads a plug-in through its entry points (never by linking it),
// lists its algorithms, shows its data components, describes image files and runs algorithms
// on them. See `velquari --help`.

#include "CommandLine.h"
#include "Commands.h"
#include "Messages.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#ifndef VELQUARI_DEFAULT_PLUGIN
#define VELQUARI_DEFAULT_PLUGIN ""
#endif

int main(int argc, char** argv)
{
	using namespace Velquari::Tool;
	const std::string defaultPlugin = VELQUARI_DEFAULT_PLUGIN;
	const ToolLog log;
	try
	{
		const CommandLine line = CommandLine::parse(argc, argv);
		if (line.help)
		{
			std::cout << usage(defaultPlugin);
			return Success;
		}
		const std::string plugin = line.option("--plugin").value_or(defaultPlugin);
		if (line.command.empty())
			throw ToolError(BadArguments, Messages::missingCommand);
		else if (line.command == "algorithms")
			listAlgorithms(line, plugin);
		else if (line.command == "component")
			showComponent(line, plugin);
		else if (line.command == "info")
			describeFile(line, plugin);
		else if (line.command == "run")
			runAlgorithm(line, plugin);
		else
			throw ToolError(BadArguments, fmt::format(Messages::unknownCommand, line.command));
		std::cout.flush();
		return std::cout ? Success : FileError;
	}
	catch (const ToolError& e)
	{
		std::cout.flush();
		std::cerr << "velquari: " << e.what() << "\n";
		if (e.code() == BadArguments)
			std::cerr << usage(defaultPlugin);
		return e.code();
	}
	catch (const std::exception& e)
	{
		std::cout.flush();
		std::cerr << "velquari: " << e.what() << "\n";
		return AlgorithmFailed;
	}
}
