#include "DistinctFiles.h"

#include "Messages.h"
#include "ToolError.h"

#include <velquari/Lib/OutputFile.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <sys/stat.h>

namespace Velquari::Tool
{
	namespace
	{
		namespace fs = std::filesystem;

		/// What a path leads to: its resolved form, and the inode when it exists.
		struct Identity
		{
			std::string name;
			std::string path;
			fs::path resolved;
			bool exists = false;
			dev_t device = 0;
			ino_t inode = 0;

			bool sameFile(const Identity& other) const
			{
				return (exists && other.exists && device == other.device && inode == other.inode) ||
				       resolved == other.resolved;
			}
		};

		/// Links followed and "." and ".." gone, as far as the path exists.
		fs::path resolvedPath(const std::string& path)
		{
			std::error_code code;
			fs::path resolved = fs::weakly_canonical(path, code);
			if (code)
				resolved = fs::absolute(path, code).lexically_normal();
			return resolved;
		}

		Identity identify(const NamedFile& file, const std::string& followed)
		{
			Identity identity{file.name, file.path, resolvedPath(followed)};
			struct stat info{};
			if (::stat(followed.c_str(), &info) == 0)
			{
				identity.exists = true;
				identity.device = info.st_dev;
				identity.inode = info.st_ino;
			}
			return identity;
		}

		/// Nothing for an output written straight through a character device (or that no output
		/// can go to: that is reported when it is checked for writing).
		std::optional<Identity> identifyOutput(const NamedFile& file)
		{
			OutputTarget target;
			if (!resolveOutputTarget(file.path, target) || target.kind == OutputTarget::Kind::CharacterDevice)
				return std::nullopt;
			return identify(file, target.path);
		}

		[[noreturn]] void refuse(const Identity& output, const Identity& other)
		{
			throw ToolError(BadArguments, fmt::format(Messages::sameFile, output.name, output.path, other.name, other.path));
		}

		/// The frame whose PNG `name` is, when it is one that `numbered` writes.
		std::optional<std::uint64_t> frameOf(const std::string& name, const NumberedPngs& numbered)
		{
			const fs::path png(numbered.png);
			const std::string prefix = png.stem().string() + "-";
			const std::string suffix = png.extension().string();
			if (name.size() < prefix.size() + 6 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
			    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
				return std::nullopt;
			const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
			if (digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); }))
				return std::nullopt;
			const std::uint64_t frame = std::stoull(digits);
			if (frame == 0 || frame % numbered.every != 0 || frame > numbered.lastFrame ||
			    fmt::format("{:06}", frame) != digits)
				return std::nullopt;
			return frame;
		}

		/// The frames' PNGs that exist already (a link among them may lead anywhere).
		std::vector<NamedFile> existingNumberedPngs(const NumberedPngs& numbered)
		{
			std::vector<NamedFile> files;
			fs::path folder = fs::path(numbered.png).parent_path();
			std::error_code code;
			for (fs::directory_iterator it(folder.empty() ? "." : folder, code), end; !code && it != end;
			     it.increment(code))
				if (frameOf(it->path().filename().string(), numbered))
					files.push_back({"--every", (folder / it->path().filename()).string()});
			return files;
		}
	}

	std::string numberedPng(const std::string& png, std::uint64_t frame)
	{
		const fs::path path(png);
		fs::path numbered = path;
		numbered.replace_filename(fmt::format("{}-{:06}{}", path.stem().string(), frame, path.extension().string()));
		return numbered.string();
	}

	void checkDistinctFiles(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
	                        const std::optional<NumberedPngs>& numbered)
	{
		std::vector<Identity> others;
		for (const NamedFile& input : inputs)
			others.push_back(identify(input, input.path));
		const auto compare = [&others](const Identity& output) {
			for (const Identity& other : others)
				if (output.sameFile(other))
					refuse(output, other);
		};
		for (const NamedFile& file : outputs)
			if (const std::optional<Identity> output = identifyOutput(file))
			{
				compare(*output);
				others.push_back(*output);
			}
		if (!numbered)
			return;
		// Those that exist by identity, those still to come by the resolved name.
		for (const NamedFile& file : existingNumberedPngs(*numbered))
			if (const std::optional<Identity> output = identifyOutput(file))
				compare(*output);
		const fs::path folder = resolvedPath(fs::path(numbered->png).parent_path().empty()
		                                         ? std::string(".")
		                                         : fs::path(numbered->png).parent_path().string());
		for (const Identity& other : others)
			if (other.resolved.parent_path() == folder)
				if (const std::optional<std::uint64_t> frame = frameOf(other.resolved.filename().string(), *numbered))
				{
					const std::string path = numberedPng(numbered->png, *frame);
					refuse(Identity{"--every", path, other.resolved}, other);
				}
	}
}
