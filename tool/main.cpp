// velquari: the host tool. It loads a plug-in through its entry points (never by linking it),
// lists its algorithms and their parameters, shows its data components, describes image files
// and runs algorithms on them. See `velquari --help`.

#include "CommandLine.h"
#include "Commands.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <velquari/Core/StandardStreams.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#ifndef VELQUARI_DEFAULT_PLUGIN
#define VELQUARI_DEFAULT_PLUGIN ""
#endif

int main(int argc, char** argv)
{
	using namespace Velquari::Tool;
	// Before anything is opened: a file must never take the place of standard output or error.
	if (!Velquari::openClosedStandardDescriptors())
		return FileError;
	const ToolLog log;
	// A write into a FIFO whose reader left, or past a file-size limit, then fails with its
	// reason (and the partial file goes) rather than ending the tool on the spot.
	std::signal(SIGPIPE, SIG_IGN);
	std::signal(SIGXFSZ, SIG_IGN);
	try
	{
		const ParseResult parsed = parseCommandLine(argc, argv, VELQUARI_DEFAULT_PLUGIN);
		if (parsed.exitCode)
			return *parsed.exitCode;
		const Arguments& arguments = parsed.arguments;
		if (arguments.command == "algorithms")
			listAlgorithms(arguments);
		else if (arguments.command == "component")
			showComponent(arguments);
		else if (arguments.command == "info")
			describeFile(arguments);
		else if (arguments.command == "recover")
			recoverRecording(arguments);
		else if (arguments.command == "stream")
			runStream(arguments);
		else if (arguments.command == "gui")
			runGui(arguments);
		else
			runAlgorithm(arguments);
		std::cout.flush();
		return std::cout ? Success : FileError;
	}
	catch (const ToolError& e)
	{
		std::cout.flush();
		if (!e.reported())
			std::cerr << "velquari: " << e.what() << "\n";
		if (e.signal())
		{
			// What the tool made is in place and every file closed: nothing is lost by ending now.
			std::fflush(nullptr);
			std::signal(e.signal(), SIG_DFL);
			std::raise(e.signal());
		}
		return e.code();
	}
	catch (const std::exception& e)
	{
		std::cout.flush();
		std::cerr << "velquari: " << e.what() << "\n";
		return AlgorithmFailed;
	}
}
