#pragma once

#include <velquari/Core/OutputTarget.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Velquari
{
	/// Checks before a long computation that `target` can take an output: for a new or regular
	/// file, a sibling can be created (and is removed again) in its folder. A character device or
	/// FIFO is only looked at, not opened.
	bool checkOutputTarget(const OutputTarget& target, std::string* error = nullptr);
	/// `resolveOutputTarget`, then `checkOutputTarget`.
	bool checkOutputPath(const std::string& path, std::string* error = nullptr);

	/// A file being written, which never damages what it did not create:
	/// - a new path or a regular file: the bytes go to a new sibling "NAME.partial" (another free
	///   name beside it when that one exists, a shorter one when the name is too long: an existing
	///   file is never overwritten) that replaces the file in `commit`, once complete and flushed
	///   to disk, keeping the old file's permissions (not set-user-ID nor set-group-ID: the new
	///   file is this process's user's); `abandon` and the destructor remove the sibling, and
	///   only it;
	/// - a symbolic link: what it names is written, the link stays;
	/// - a character device or a FIFO: written straight through, never replaced nor removed; a
	///   FIFO without a reader is refused rather than waited for, and a write that waits for the
	///   bytes to be taken gives up on an interruption (see OutputTarget::interruptions);
	/// - an entry of a folder of this process's own (OutputTarget::Kind::OwnEntry): as a new path,
	///   but `commit` replaces whatever stands at the name then.
	/// Everything happens in the folder of the target as it was resolved, through its descriptor.
	/// `commit` replaces the file only when the name still leads to what it led to then (still
	/// nothing, or the same file): one planted or swapped meanwhile is left as it is, and the
	/// commit fails. Errors come back as false with the reason (the path is not part of it).
	class OutputFile
	{
	public:
		OutputFile() = default;
		~OutputFile();
		OutputFile(const OutputFile&) = delete;
		OutputFile& operator=(const OutputFile&) = delete;

		bool open(const std::string& path, std::string* error = nullptr);
		/// Opens the file `target` was resolved to (see resolveOutputTarget).
		bool open(const OutputTarget& target, std::string* error = nullptr);
		/// Takes up `file`, a regular file an earlier OutputFile left unfinished (a recording whose
		/// process ended), to be read and written in place; `resumeAt` then names where `commit`
		/// puts it. Its folder is resolved as an output's (see resolveOutputTarget); `file` itself
		/// must be no link, must belong to this process's user and have no other name (whoever could
		/// reach it would reach the file put in place), and must not be locked by a recording in
		/// progress (see RecordingLock.h), whose lock it then holds. `file` stays whatever fails, and
		/// `abandon` leaves it too.
		bool resume(const std::string& file, std::string* error = nullptr);
		/// After `resume`: `commit` puts the file at `path`, which must not exist (also at the
		/// commit) and must be on the file system of the file resumed (it is moved, not copied):
		/// nothing is ever replaced.
		bool resumeAt(const std::string& path, std::string* error = nullptr);
		/// Takes the lock of a recording in progress on the file (see RecordingLock.h), held until
		/// it is put in place, kept or abandoned; only where `seekable`.
		bool lock(std::string* error = nullptr);
		/// The descriptor the file is written through (-1 when none is open), for reading it back.
		int descriptor() const { return m_fd; }
		/// Appends `size` bytes.
		bool write(const void* data, std::size_t size, std::string* error = nullptr);
		/// Writes `size` bytes at `offset` from the start, leaving the position of `write` alone;
		/// only where `seekable`. Unlike `write`, a failure leaves the file open as it is (some of
		/// the bytes may be there): the caller keeps what it wrote before or abandons it.
		bool writeAt(const void* data, std::size_t size, std::uint64_t offset, std::string* error = nullptr);
		/// Reads back `size` bytes at `offset` (what this file wrote there); only where `seekable`.
		/// A failure leaves the file open, as for `writeAt`.
		bool readAt(void* data, std::size_t size, std::uint64_t offset, std::string* error = nullptr);
		/// Makes the `size` bytes at `offset` zeros, without disk blocks where the file system can;
		/// only where `seekable`. A failure leaves the file open, as for `writeAt`.
		bool clear(std::uint64_t offset, std::uint64_t size, std::string* error = nullptr);
		/// Cuts or extends the file to `size` bytes; only where `seekable`. A failure leaves the
		/// file open, as for `writeAt`.
		bool resize(std::uint64_t size, std::string* error = nullptr);
		/// Gives disk blocks to the `size` bytes at `offset` (zeros where nothing was written), so
		/// that writing there later cannot fail for want of room; only where `seekable`. A failure
		/// leaves the file open, as for `writeAt`.
		bool allocate(std::uint64_t offset, std::uint64_t size, std::string* error = nullptr);
		/// Starts writing the `size` bytes at `offset` to disk without waiting for it, so that a
		/// later `commit` has little left to flush; only where `seekable`, and only a hint.
		void startWriteback(std::uint64_t offset, std::uint64_t size);
		/// The errno of the latest failed `writeAt`, `readAt` or `resize` (0 before any).
		int lastErrorCode() const { return m_lastErrorCode; }
		/// Whether the bytes go to a file of their own (not straight through a device or FIFO).
		bool seekable() const { return m_fd >= 0 && !m_target.straightThrough(); }
		/// Flushes to disk, closes and puts the file in place; false with the reason when any
		/// of that fails, and then nothing this file made is left behind.
		bool commit(std::string* error = nullptr);
		/// Closes and removes what this file made (nothing for devices and FIFOs).
		void abandon();
		/// From now on a failure, and the destructor, close the file and leave the sibling where it
		/// is (`temporary` names it): it holds what must not be lost (a recording that can be
		/// finished later). `abandon` still removes it.
		void keepOnFailure() { m_keep = true; }
		/// Closes the file and leaves the sibling where it is, for good; this object forgets it.
		void keep();
		/// The file's size now; only where `seekable`.
		bool size(std::uint64_t& bytes) const;
		/// The path of the sibling being written (or left by a failure that kept it); empty when none.
		const std::string& temporary() const { return m_temporaryPath; }

		const OutputTarget& target() const { return m_target; }

	private:
		bool fail(std::string* error, const std::string& message);
		/// A failure that leaves the file open: notes `code` and gives `what` with its text.
		bool failInPlace(std::string* error, int code, const char* what);
		/// Closes the descriptor and leaves the sibling.
		void closeKeeping();
		/// Lets go of the lock taken by `lock`.
		void unlock();

		int m_fd = -1;
		OutputTarget m_target;
		/// Whether the name in the target's folder is still what it was when resolved.
		bool targetUnchanged() const;
		/// Puts the sibling in the target's place.
		bool replaceTarget(std::string* error);
		/// Puts the sibling at the new name where neither a rename that keeps what is there nor a
		/// hard link can: over an empty file of its own made there first.
		bool replacePlaceholder(std::string* error);
		/// Why nothing is put in place when the target's name leads somewhere new.
		std::string changedMessage() const;

		/// The sibling being written, by its name in `m_temporaryFolder` (the target's folder, or
		/// AT_FDCWD for a resumed file named by its path); empty when writing straight through.
		std::string m_temporary;
		int m_temporaryFolder = -1;
		FileIdentity m_temporaryIdentity;
		/// The sibling's path, for messages.
		std::string m_temporaryPath;
		/// The permissions of the file replaced, but set-user-ID and set-group-ID, applied to the new
		/// one; -1 for a new file.
		int m_mode = -1;
		int m_lastErrorCode = 0;
		/// Straight through: the target's interruptions when it was opened.
		unsigned m_interruptionsAtOpen = 0;
		bool m_keep = false;
		/// `commit` must not replace anything at the path (a resumed file).
		bool m_noReplace = false;
		/// A second descriptor of the open that holds the lock of `lock`, so that it outlasts the
		/// close before the commit's move; -1 without a lock.
		int m_lockFd = -1;
		/// The folder of a resumed file, whose descriptor `m_temporaryFolder` is.
		OutputTarget m_resumedFolder;
	};

	/// The path an `OutputFile`'s sibling `file` was made for: its name without the suffix a
	/// sibling gets (".partial", or ".partial-PID-N" beside another one); nothing for other names.
	/// (A name shortened for its folder gives the shortened one.)
	std::optional<std::string> siblingTarget(const std::string& file);

	/// Writes `bytes` to `path` through an `OutputFile` and commits.
	bool writeOutputFile(const std::string& path, const void* bytes, std::size_t size, std::string* error = nullptr);
	bool writeOutputFile(const OutputTarget& target, const void* bytes, std::size_t size, std::string* error = nullptr);
}
