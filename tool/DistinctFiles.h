#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::Tool
{
	/// A file named on the command line, with what names it ("--input", "SEQUENCE").
	struct NamedFile
	{
		std::string name;
		std::string path;
	};

	/// The frames' PNGs of "--every K": FILE-00000K.png, FILE-0000(2K).png, ... up to `lastFrame`.
	struct NumberedPngs
	{
		/// The --png path the names derive from.
		std::string png;
		std::uint64_t every = 1;
		std::uint64_t lastFrame = UINT64_MAX;
	};

	/// "bmode.png", frame 12 -> "bmode-000012.png" beside it.
	std::string numberedPng(const std::string& png, std::uint64_t frame);

	/// Throws ToolError(BadArguments), naming both, when an output is the same file as an input
	/// or as another output: the same path once links and "." and ".." are resolved, or the
	/// same device and inode (a hard link). Outputs that are character devices (/dev/null) are
	/// written straight through and destroy nothing: they may repeat. `numbered` adds the
	/// frames' PNGs that "--every" may write. Commands call it before they compute anything.
	void checkDistinctFiles(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
	                        const std::optional<NumberedPngs>& numbered = std::nullopt);
}
