#pragma once

#include "CommandLine.h"

namespace Velquari::Tool
{
	// Each command loads the plug-in `arguments.plugin`, writes its result to standard output and
	// throws ToolError on failure.

	/// "algorithms": full id, menu path and flags of every registered algorithm, tab-separated;
	/// "algorithms ID [--input FILE]": the parameters of that algorithm.
	void listAlgorithms(const Arguments& arguments);
	/// "component ID [--config FILE.xml]".
	void showComponent(const Arguments& arguments);
	/// "info FILE".
	void describeFile(const Arguments& arguments);
	/// "recover FILE [--output FILE]": finishes an unfinished recording.
	void recoverRecording(const Arguments& arguments);
	/// "run ID [--config FILE.xml] [then ID [--config FILE.xml] ...] --input FILE --output FILE [--png FILE]".
	void runAlgorithm(const Arguments& arguments);
	/// "stream [SEQUENCE.xml] [--frames N | --duration S] [--png FILE] [--every K] [--record FILE] ...".
	void runStream(const Arguments& arguments);
	/// "gui [SEQUENCE.xml] [--frames N [--screenshot FILE.png]] ...": the live chain in a window.
	void runGui(const Arguments& arguments);
}
