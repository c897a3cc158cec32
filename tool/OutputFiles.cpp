#include "OutputFiles.h"

#include "DisplayImage.h"
#include "Messages.h"
#include "ToolError.h"

#include <velquari/Lib/OutputFile.h>
#include <velquari/Lib/PngExport.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

namespace Velquari::Tool
{
	void checkWritable(const std::string& path, const char* message)
	{
		namespace fs = std::filesystem;
		OutputTarget target;
		std::string error;
		if (!resolveOutputTarget(path, target, &error))
			throw ToolError(FileError, fmt::format(message, path, error));
		if (!target.straightThrough())
		{
			fs::path folder = fs::path(target.path).parent_path();
			if (folder.empty())
				folder = ".";
			std::error_code ignored;
			if (!fs::is_directory(folder, ignored))
				throw ToolError(FileError,
				                fmt::format(message, path, fmt::format(Messages::folderMissing, folder.string())));
			if (::access(folder.c_str(), W_OK | X_OK) != 0)
				throw ToolError(FileError, fmt::format(message, path,
				                                       fmt::format(Messages::folderNotWritable, folder.string(),
				                                                   std::strerror(errno))));
		}
		if (!checkOutputPath(path, &error))
			throw ToolError(FileError, fmt::format(message, path, error));
	}

	void checkRecordable(const std::string& path)
	{
		checkWritable(path, Messages::writeSet);
		OutputTarget target;
		resolveOutputTarget(path, target);
		if (target.straightThrough())
			throw ToolError(FileError,
			                fmt::format(Messages::writeSet, path,
			                            fmt::format(Messages::recordNeedsFile,
			                                        target.kind == OutputTarget::Kind::Fifo ? Messages::fifo
			                                                                                : Messages::characterDevice)));
	}

	void writePngImage(const SharedImageSet& result, const std::string& path, double dynamicRange)
	{
		const SharedImage& image = *result.get(0);
		std::string error;
		if (const std::optional<BModeImage> bmode = bmodeImage(image, result, dynamicRange))
		{
			if (!writeBModeFigure(*bmode, path, &error))
				throw ToolError(FileError, fmt::format(Messages::writePng, path, error));
			return;
		}
		std::unique_ptr<MemImage> magnitude = displayMagnitude(image);
		PngOptions options;
		options.mapping = PngOptions::Mapping::Decibel;
		options.dynamicRange = 60;
		if (!writePng(magnitude ? *magnitude : image.mem(), path, &error, options))
			throw ToolError(FileError, fmt::format(Messages::writePng, path, error));
	}
}
