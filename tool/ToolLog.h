#pragma once

#include <optional>
#include <string>

namespace Velquari::Tool
{
	/// Sends the host's log to standard error ("[LEVEL] category: message", like the default) and
	/// counts the errors, so that a command can tell whether a step it ran reported one.
	/// Installed for the life of the object.
	///
	/// An error that repeats word for word before the next `markProgress` (a live chain failing
	/// on every frame) is written once and then only counted: `repeatedError` names it.
	class ToolLog
	{
	public:
		ToolLog();
		~ToolLog();
		ToolLog(const ToolLog&) = delete;
		ToolLog& operator=(const ToolLog&) = delete;

		/// Messages of level 4 (error) or higher so far.
		static int errorCount();

		/// Work went on (a frame came out): errors logged before no longer count as repeats, and
		/// an error logged again is written again.
		static void markProgress();
		/// "category: message" of the first error logged at least `times` times since the last
		/// `markProgress` (or the start), or nothing.
		static std::optional<std::string> repeatedError(int times);
	};
}
