#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace Velquari
{
	/// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for reading, 1 and 2
	/// for writing); those open are left as they are. A program calls it first thing in `main`,
	/// before it opens anything: a closed standard descriptor is the lowest free number, so the
	/// next file opened would take it, and what the program then writes to standard output or
	/// error would land in that file (a log line over a recording's first bytes).
	/// False, with errno set, when /dev/null could not be opened in a closed one's place.
	bool openClosedStandardDescriptors() noexcept;

	/// Writes `text` to `to` and goes on whatever comes of it: a line for the user (a log or
	/// progress line, a report) that cannot be written (a closed pipe, a terminal gone) must not
	/// end or change the work it tells of.
	void tell(std::FILE* to, std::string_view text) noexcept;

	/// `tell` of `format` with `args`; a failure to format is lost like a failure to write.
	template <typename... Args>
	void tell(std::FILE* to, fmt::format_string<Args...> format, Args&&... args) noexcept
	{
		try
		{
			tell(to, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
		}
		catch (...)
		{
		}
	}
}
