#pragma once

#include <velquari/Lib/SharedImageSet.h>

#include <string>

namespace Velquari::Tool
{
	/// Throws ToolError(FileError) with `message` (Messages::writeSet or writePng) when `path`
	/// cannot be written: a folder, a block device, a socket, a path without a file name, a loop
	/// of links, or a file in a folder that is missing or where no file can be created (symbolic
	/// links are followed; character devices and FIFOs are written straight through). Commands
	/// call it before they compute anything.
	void checkWritable(const std::string& path, const char* message);
	/// `checkWritable` for a recording, which also needs a regular file or a new path.
	void checkRecordable(const std::string& path);

	/// Writes the first image of `result`: a B-mode image (8-bit, or float decibels when a step
	/// with a dynamic range made them) as a figure of its grey levels as they are; anything
	/// else as decibels of its magnitude over 60 dB, one PNG pixel per pixel. Throws
	/// ToolError(FileError) when the file cannot be written.
	void writePngImage(const SharedImageSet& result, const std::string& path, double dynamicRange);
}
