#include "Commands.h"
#include "ImageSetText.h"
#include "Messages.h"
#include "PluginSession.h"
#include "ToolError.h"

#include <velquari/Core/RecordingLock.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace Velquari::Tool
{
	namespace
	{
		/// The process recording to the file at `path`, when one is.
		std::optional<long> recordingProcess(const std::string& path)
		{
			const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
			if (fd < 0)
				return std::nullopt;
			const std::optional<long> process = Velquari::recordingProcess(fd);
			::close(fd);
			return process;
		}
	}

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
			{
				const std::optional<long> recorder = recordingProcess(path);
				error = recorder ? fmt::format(Messages::recordingInProgress, path, beingRecorded(*recorder))
				                 : fmt::format(Messages::unfinishedRecording, path, path);
			}
			throw ToolError(FileError, fmt::format(Messages::readSet, path, error));
		}
		fmt::print("file: {}\n", path);
		describe(file, stdout);
		std::fflush(stdout);
	}
}
