#pragma once

namespace Velquari::Tool
{
	/// Sends the host's log to standard error ("[LEVEL] category: message", like the default) and
	/// counts the errors, so that a command can tell whether a step it ran reported one.
	/// Installed for the life of the object.
	class ToolLog
	{
	public:
		ToolLog();
		~ToolLog();
		ToolLog(const ToolLog&) = delete;
		ToolLog& operator=(const ToolLog&) = delete;

		/// Messages of level 4 (error) or higher so far.
		static int errorCount();
	};
}
