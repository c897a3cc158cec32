#pragma once

#include "InputFiles.h"

#include <velquari/Core/OutputTarget.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::Tool
{
	/// An output named on the command line ("--png", "--record"), resolved once.
	struct NamedOutput
	{
		std::string name;
		OutputTarget target;
	};

	/// The frames' PNGs of "--every K": FILE-00000K.png, FILE-0000(2K).png, ... up to `lastFrame`.
	struct NumberedPngs
	{
		/// The --png path the names derive from, resolved.
		OutputTarget png;
		std::uint64_t every = 1;
		std::uint64_t lastFrame = UINT64_MAX;
	};

	/// "bmode.png", frame 12 -> "bmode-000012.png" beside it.
	std::string numberedPng(const std::string& png, std::uint64_t frame);

	/// Throws ToolError(BadArguments), naming both, when an output is the same file as an input
	/// or as another output: the same device and inode as an input as it was opened, or as
	/// another output's file, or the same name in the same folder (device and inode of the folder,
	/// whatever path leads to it) as another output. Outputs that are character devices
	/// (/dev/null) are written straight through and destroy nothing: they may repeat. `numbered`
	/// adds the frames' PNGs that "--every" may write. Commands call it before they compute
	/// anything.
	void checkDistinctFiles(const InputFiles& inputs, const std::vector<NamedOutput>& outputs,
	                        const std::optional<NumberedPngs>& numbered = std::nullopt);

	/// The frame's PNG of `numbered` for `frame`, resolved in the folder of --png as it was
	/// opened at the start, and checked as `checkDistinctFiles` checks outputs (a link may have
	/// been planted since). Throws ToolError(FileError) with Messages::writePng when it cannot
	/// be written, ToolError(BadArguments) when it is an input or another output.
	OutputTarget numberedPngTarget(const InputFiles& inputs, const std::vector<NamedOutput>& outputs,
	                               const NumberedPngs& numbered, std::uint64_t frame);
}
