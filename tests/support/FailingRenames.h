#pragma once

#include <functional>

namespace Velquari::Testing
{
	/// While alive, the calls that put a new file in place fail in this process as on a file
	/// system without them (some network and FUSE ones): `renameat2` with RENAME_NOREPLACE gives
	/// `noReplaceError`, `linkat` gives `linkError` and a plain `renameat` `renameError` (0: the
	/// call is made). Programs that use it compile support/FailingRenames.cpp, which interposes
	/// these calls for the host libraries. One at a time.
	class FailingRenames
	{
	public:
		FailingRenames(int noReplaceError, int linkError, int renameError = 0);
		~FailingRenames();
		FailingRenames(const FailingRenames&) = delete;
		FailingRenames& operator=(const FailingRenames&) = delete;

		/// Runs `action` in each failing `renameat2`, before it returns: what another process might
		/// do just then.
		void whenNoReplaceFails(std::function<void()> action);

		/// The calls that failed while this object was alive.
		int failedNoReplaceCalls() const;
		int failedLinkCalls() const;
		int failedRenameCalls() const;
	};
}
