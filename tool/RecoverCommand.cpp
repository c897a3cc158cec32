#include "Commands.h"
#include "Messages.h"
#include "ToolError.h"

#include <velquari/Lib/ImageFileRecorder.h>

#include <fmt/format.h>

#include <cstdio>
#include <regex>

namespace Velquari::Tool
{
	namespace
	{
		/// The path a recording left as `partial` was meant for: the name without the suffix of
		/// the file being written (".partial", or ".partial-PID-N" beside another one); nothing
		/// for other names.
		std::optional<std::string> finishedName(const std::string& partial)
		{
			static const std::regex suffix(R"(\.partial(-[0-9]+-[0-9]+)?$)");
			std::smatch match;
			if (!std::regex_search(partial, match, suffix) || std::size_t(match.position(0)) == 0 ||
			    partial[std::size_t(match.position(0)) - 1] == '/')
				return std::nullopt;
			return partial.substr(0, std::size_t(match.position(0)));
		}
	}

	void recoverRecording(const Arguments& arguments)
	{
		const std::string& partial = arguments.file;
		const std::optional<std::string> output = arguments.output ? arguments.output : finishedName(partial);
		if (!output)
			throw ToolError(BadArguments, fmt::format(Messages::recoverNeedsOutput, partial));
		ImageFileRecorder recorder;
		std::uint64_t images = 0;
		std::string error;
		if (!recorder.recover(partial, *output, &images, &error))
			throw ToolError(FileError, fmt::format(Messages::recoverSet, partial, error));
		fmt::print(Messages::recovered, *output, images);
		std::fflush(stdout);
	}
}
