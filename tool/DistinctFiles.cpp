/*
 * Refuses command lines whose outputs would overwrite an input or one another, including the frame
 * PNGs that "--every" writes. checkOutput compares one resolved output with the inputs by device
 * and inode, and with other outputs through sameFile; any clash throws through refuse.
 * checkDistinctFiles runs this once before any work, over the named outputs, the frame PNGs
 * already in the --png folder, and outputs whose names a frame PNG would take. numberedPngTarget
 * repeats the check for each frame just before it is written.
 */
#include "DistinctFiles.h"

#include "Messages.h"
#include "ToolError.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Velquari::Tool
{
	namespace
	{
		namespace fs = std::filesystem;

		/// Character devices are written straight through and destroy nothing: they may repeat.
		bool compared(const OutputTarget& target) { return target.kind != OutputTarget::Kind::CharacterDevice; }

		[[noreturn]] void refuse(const std::string& name, const std::string& path, const std::string& otherName,
		                         const std::string& otherPath)
		{
			throw ToolError(BadArguments, fmt::format(Messages::sameFile, name, path, otherName, otherPath));
		}

		/// Refuses `output` when it is one of the inputs or of `others`.
		void checkOutput(const InputFiles& inputs, const std::vector<NamedOutput>& others, const NamedOutput& output)
		{
			// A character device neither clashes with anything nor is compared against.
			if (!compared(output.target))
				return;
			// A target that does not exist yet has no file identity to match an input, but is
			// still compared with other outputs by name.
			if (output.target.kind != OutputTarget::Kind::Missing)
				for (const InputFiles::Input& input : inputs.all())
					if (input.identity && *input.identity == output.target.fileIdentity)
						refuse(output.name, output.target.given, input.name, input.path);
			for (const NamedOutput& other : others)
				if (compared(other.target) && output.target.sameFile(other.target))
					refuse(output.name, output.target.given, other.name, other.target.given);
		}

		/// The frame whose PNG `name` is, when it is one that `numbered` writes.
		std::optional<std::uint64_t> frameOf(const std::string& name, const NumberedPngs& numbered)
		{
			const fs::path png(numbered.png.given);
			const std::string prefix = png.stem().string() + "-";
			const std::string suffix = png.extension().string();
			// The name must be the stem, a dash, at least six digits and the extension.
			if (name.size() < prefix.size() + 6 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
			    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
				return std::nullopt;
			const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
			// Nineteen digits at most keeps stoull within 64 bits.
			if (digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); }))
				return std::nullopt;
			const std::uint64_t frame = std::stoull(digits);
			// Only names that frame would be written under count. With every = 4,
			// "bmode-000012.png" gives 12, while "bmode-000013.png" and the unpadded-wrong
			// "bmode-0000012.png" give nothing.
			if (frame == 0 || frame % numbered.every != 0 || frame > numbered.lastFrame ||
			    fmt::format("{:06}", frame) != digits)
				return std::nullopt;
			return frame;
		}

		/// The names in the folder of `numbered` of frames' PNGs that exist already.
		std::vector<std::string> existingNumberedPngs(const NumberedPngs& numbered)
		{
			std::vector<std::string> names;
			// The folder is opened through the descriptor held since --png was resolved, so it is
			// the same folder even if its path has changed since.
			const int fd = ::openat(numbered.png.folderDescriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			DIR* folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
			if (!folder)
			{
				// When fdopendir fails the descriptor is still ours to close; after success
				// closedir closes it. An unreadable folder yields no names.
				if (fd >= 0)
					::close(fd);
				return names;
			}
			while (const dirent* entry = ::readdir(folder))
				if (frameOf(entry->d_name, numbered))
					names.push_back(entry->d_name);
			::closedir(folder);
			// Sorted so that names are checked, and clashes reported, in a fixed order.
			std::sort(names.begin(), names.end());
			return names;
		}
	}

	std::string numberedPng(const std::string& png, std::uint64_t frame)
	{
		const fs::path path(png);
		fs::path numbered = path;
		// The folder is kept: "out/bmode.png" with frame 12 becomes "out/bmode-000012.png". Frames
		// past 999999 get more digits.
		numbered.replace_filename(fmt::format("{}-{:06}{}", path.stem().string(), frame, path.extension().string()));
		return numbered.string();
	}

	void checkDistinctFiles(const InputFiles& inputs, const std::vector<NamedOutput>& outputs,
	                        const std::optional<NumberedPngs>& numbered)
	{
		std::vector<NamedOutput> before;
		for (const NamedOutput& output : outputs)
		{
			// Each output is compared only with those before it, so each pair is checked once and
			// the later one is named as the clash.
			checkOutput(inputs, before, output);
			before.push_back(output);
		}
		if (!numbered)
			return;
		// Those that exist by what they are (a link among them may lead anywhere), those still to
		// come by their name in the folder.
		for (const std::string& name : existingNumberedPngs(*numbered))
		{
			OutputTarget target;
			// One that cannot be written is reported when its frame comes.
			if (resolveSibling(numbered->png, name, target))
				checkOutput(inputs, outputs, {"--every", target});
		}
		// Outputs not created yet are caught here by name, when one would take a frame PNG's name
		// in the --png folder.
		for (const NamedOutput& output : outputs)
			if (compared(output.target) && output.target.folderIdentity == numbered->png.folderIdentity)
				if (const std::optional<std::uint64_t> frame = frameOf(output.target.name, *numbered))
					refuse("--every", numberedPng(numbered->png.given, *frame), output.name, output.target.given);
	}

	OutputTarget numberedPngTarget(const InputFiles& inputs, const std::vector<NamedOutput>& outputs,
	                               const NumberedPngs& numbered, std::uint64_t frame)
	{
		const std::string path = numberedPng(numbered.png.given, frame);
		OutputTarget target;
		std::string error;
		// The file is resolved afresh at write time, in the folder held from the start.
		if (!resolveSibling(numbered.png, fs::path(path).filename().string(), target, &error))
			throw ToolError(FileError, fmt::format(Messages::writePng, path, error));
		// The same checks as at the start, applied to what the name leads to now.
		checkOutput(inputs, outputs, {"--every", target});
		return target;
	}
}
