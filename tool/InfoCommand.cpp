#include "Commands.h"
#include "ImageSetText.h"
#include "Messages.h"
#include "PluginSession.h"
#include "ToolError.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>

#include <fmt/format.h>

#include <cstdio>

namespace Velquari::Tool
{
	void describeFile(const Arguments& arguments)
	{
		const std::string& path = arguments.file;
		// The plug-in's component types must be known to read its components back.
		PluginSession session(arguments.plugin);
		// The header and the descriptors only: a recording larger than memory is described too.
		ImageFileReader file;
		std::string error;
		if (!file.open(path, &error))
		{
			// Said from what was read: the file's first bytes mark a recording not finished.
			if (error == fmt::format("{}: {}", path, ImageFile::unfinishedMessage))
				error = fmt::format(Messages::unfinishedRecording, path, path);
			throw ToolError(FileError, fmt::format(Messages::readSet, path, error));
		}
		fmt::print("file: {}\n", path);
		describe(file, stdout);
		std::fflush(stdout);
	}
}
