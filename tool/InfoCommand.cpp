#include "Commands.h"
#include "ImageSetText.h"
#include "Messages.h"
#include "PluginSession.h"
#include "ToolError.h"

#include <velquari/Lib/ImageFile.h>

#include <fmt/format.h>

#include <cstdio>

namespace Velquari::Tool
{
	void describeFile(const Arguments& arguments)
	{
		const std::string& path = arguments.file;
		// The plug-in's component types must be known to read its components back.
		PluginSession session(arguments.plugin);
		std::string error;
		const std::unique_ptr<SharedImageSet> set = readImageSet(path, &error);
		if (!set)
			throw ToolError(FileError, fmt::format(Messages::readSet, path, error));
		fmt::print("file: {}\n{}", path, describe(*set));
		std::fflush(stdout);
	}
}
