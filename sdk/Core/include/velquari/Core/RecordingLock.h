#pragma once

#include <optional>
#include <string>

namespace Velquari
{
	/// A recording holds an exclusive `flock` on its unfinished file for as long as it writes it,
	/// so that others can tell it from one left behind: `info` names the process, `recover` leaves
	/// it alone. The lock goes with the last descriptor of the open, whatever ends the process.

	/// Takes the lock on `fd`'s open of the file; false when another open holds it.
	bool lockRecording(int fd);
	/// The process recording to the file `fd` is open on (an open that holds no lock itself): nothing when none holds its lock, 0
	/// when one does but cannot be told (it left meanwhile, or lives where this process does not see).
	std::optional<long> recordingProcess(int fd);
	/// "being recorded by process N" (or by another process, for 0).
	std::string beingRecorded(long process);
}
