#pragma once

#include <velquari/Core/OutputTarget.h>
#include <velquari/Lib/SharedImageSet.h>

#include <string>

namespace Velquari::Tool
{
	/// Resolves an output once, for the command to write it through what it resolved to (see
	/// OutputTarget). Throws ToolError(FileError) with `message` (Messages::writeSet or writePng)
	/// when `path` leads nowhere an output goes: a folder, a block device, a socket, a path
	/// without a file name, a loop of links, a link, FIFO or file of another user in a shared
	/// sticky folder, a missing folder. A write to it that waits for a FIFO's reader or a device
	/// gives up on a signal InterruptSignals notes meanwhile.
	OutputTarget outputTarget(const std::string& path, const char* message);
	/// Throws ToolError(FileError) with `message` when no file can be created where `target` is
	/// (character devices and FIFOs are written straight through). Commands call it before they
	/// compute anything.
	void checkWritable(const OutputTarget& target, const char* message);
	/// `checkWritable` for a recording, which also needs a regular file or a new path.
	void checkRecordable(const OutputTarget& target);

	/// Writes the first image of `result`: a B-mode image (8-bit, or float decibels when a step
	/// with a dynamic range made them) as a figure of its grey levels as they are; anything
	/// else as decibels of its magnitude over 60 dB, one PNG pixel per pixel. Throws
	/// ToolError(FileError) when the file cannot be written.
	void writePngImage(const SharedImageSet& result, const OutputTarget& target, double dynamicRange);
}
