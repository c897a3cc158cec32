/*
 * Checks and writes the tool's output paths: outputTarget resolves a path, checkWritable and
 * checkRecordable refuse a target before any work is done, and writePngImage renders a result's
 * first image to it. Every failure is thrown as a ToolError of FileError, with its text built from
 * a Messages format.
 */
#include "OutputFiles.h"

#include "DisplayImage.h"
#include "InterruptSignals.h"
#include "Messages.h"
#include "ToolError.h"

#include <velquari/Core/OutputFile.h>
#include <velquari/Lib/PngExport.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace Velquari::Tool
{
	OutputTarget outputTarget(const std::string& path, const char* message)
	{
		OutputTarget target;
		std::string error;
		if (!resolveOutputTarget(path, target, &error))
			throw ToolError(FileError, fmt::format(message, path, error));
		// A FIFO's reader that does not read, or a device that takes nothing, must not keep the
		// tool from stopping.
		target.interruptions = &InterruptSignals::count;
		return target;
	}

	void checkWritable(const OutputTarget& target, const char* message)
	{
		const std::string& path = target.given;
		// The folder needs write and search permission (W_OK | X_OK on "." of its descriptor),
		// while a straight-through target skips this check. A bare name like "out.png" has an
		// empty parent, reported as ".".
		if (!target.straightThrough() && ::faccessat(target.folderDescriptor(), ".", W_OK | X_OK, 0) != 0)
		{
			const std::string folder = std::filesystem::path(target.path).parent_path().string();
			throw ToolError(FileError, fmt::format(message, path,
			                                       fmt::format(Messages::folderNotWritable, folder.empty() ? "." : folder,
			                                                   std::strerror(errno))));
		}
		std::string error;
		if (!checkOutputTarget(target, &error))
			throw ToolError(FileError, fmt::format(message, path, error));
	}

	void checkRecordable(const OutputTarget& target)
	{
		checkWritable(target, Messages::writeSet);
		// A recording is written frame by frame, so a straight-through target is refused after the
		// general checks, named a FIFO or otherwise a character device.
		if (target.straightThrough())
			throw ToolError(FileError,
			                fmt::format(Messages::writeSet, target.given,
			                            fmt::format(Messages::recordNeedsFile,
			                                        target.kind == OutputTarget::Kind::Fifo ? Messages::fifo
			                                                                                : Messages::characterDevice)));
	}

	void writePngImage(const SharedImageSet& result, const OutputTarget& target, double dynamicRange)
	{
		const std::string& path = target.given;
		// Only the first image is written, so the set must hold at least one.
		const SharedImage& image = *result.get(0);
		std::string error;
		try
		{
			if (const std::optional<BModeImage> bmode = bmodeImage(image, result, dynamicRange))
			{
				if (!writeBModeFigure(*bmode, target, &error))
					throw ToolError(FileError, fmt::format(Messages::writePng, path, error));
				return;
			}
			std::unique_ptr<MemImage> magnitude = displayMagnitude(image);
			PngOptions options;
			// The plain PNG maps to decibels over a fixed range of 60; dynamicRange reaches only
			// the B-mode figure above.
			options.mapping = PngOptions::Mapping::Decibel;
			options.dynamicRange = 60;
			if (!writePng(magnitude ? *magnitude : image.mem(), target, &error, options))
				throw ToolError(FileError, fmt::format(Messages::writePng, path, error));
		}
		catch (const std::bad_alloc& e)
		{
			// The image or working data of the PNG alone: the file is left as it was.
			throw ToolError(FileError, fmt::format(Messages::writePng, path, e.what()));
		}
	}
}
