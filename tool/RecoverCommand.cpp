/*
 * Recovers an unfinished recording into a complete set file and prints the images it holds. The
 * output is the one given, else the sibling target of the partial path. A file already finished is
 * refused as bad arguments, and any other failure is a file error carrying the recorder's text.
 */
#include "Commands.h"
#include "Messages.h"
#include "ToolError.h"

#include <velquari/Lib/ImageFileRecorder.h>

#include <fmt/format.h>

#include <cstdio>
#include <optional>

namespace Velquari::Tool
{
	void recoverRecording(const Arguments& arguments)
	{
		const std::string& partial = arguments.file;
		const std::optional<std::string> output = arguments.output ? arguments.output : siblingTarget(partial);
		if (!output)
			throw ToolError(BadArguments, fmt::format(Messages::recoverNeedsOutput, partial));
		ImageFileRecorder recorder;
		std::uint64_t images = 0;
		std::string error;
		if (!recorder.recover(partial, *output, &images, &error))
		{
			// The finished case is recognised only by an exact match of the recorder's message.
			if (error == ImageFileRecorder::finishedFileMessage)
				throw ToolError(BadArguments, fmt::format(Messages::recoverFinished, partial, partial));
			throw ToolError(FileError, fmt::format(Messages::recoverSet, partial, error));
		}
		fmt::print(Messages::recovered, *output, images);
		std::fflush(stdout);
	}
}
