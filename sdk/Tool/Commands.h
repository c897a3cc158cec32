#pragma once

#include "CommandLine.h"

#include <string>

namespace Velquari::Tool
{
	// Each command loads the plug-in from `pluginPath`, writes its result to standard output and
	// throws ToolError on failure.

	/// "algorithms": full id, menu path and flags of every registered algorithm, tab-separated.
	void listAlgorithms(const CommandLine& line, const std::string& pluginPath);
	/// "component ID [--config FILE.xml]".
	void showComponent(const CommandLine& line, const std::string& pluginPath);
	/// "info FILE".
	void describeFile(const CommandLine& line, const std::string& pluginPath);
	/// "run ALGORITHM_ID --input FILE [--config FILE.xml] --output FILE [--png FILE]".
	void runAlgorithm(const CommandLine& line, const std::string& pluginPath);
}
