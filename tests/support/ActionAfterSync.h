#pragma once

#include <functional>

namespace Velquari::Testing
{
	/// While alive, each `fsync` in this process runs `action` once the data is on disk, before the
	/// call returns: for an output file, what another process might do between the file being
	/// complete and its being put in place. Programs that use it compile support/ActionAfterSync.cpp,
	/// which interposes `fsync` for the host libraries. One at a time.
	class ActionAfterSync
	{
	public:
		explicit ActionAfterSync(std::function<void()> action);
		~ActionAfterSync();
		ActionAfterSync(const ActionAfterSync&) = delete;
		ActionAfterSync& operator=(const ActionAfterSync&) = delete;
	};
}
