#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace Velquari
{
	/// A file as the system knows it: device and inode.
	struct FileIdentity
	{
		std::uint64_t device = 0;
		std::uint64_t inode = 0;

		bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
		bool operator!=(const FileIdentity& other) const { return !(*this == other); }
	};

	/// What the descriptor `fd` is open on; nothing when it cannot be looked at.
	std::optional<FileIdentity> identityOf(int fd);

	/// Where an output goes, fixed once: the folder, opened while the path is resolved, and the
	/// name in it, with what that name led to then. Creating, checking and replacing go through
	/// the folder's descriptor, so that a path changed later (a link planted, a folder swapped)
	/// cannot redirect the write. Copies share the folder's descriptor.
	struct OutputTarget
	{
		enum class Kind
		{
			/// Nothing there yet: a new file is made.
			Missing,
			/// A regular file, replaced once the new one is complete.
			RegularFile,
			/// A character device (such as /dev/null), written straight through.
			CharacterDevice,
			/// A named pipe, written straight through.
			Fifo,
			/// A name in a folder of this process's own that nobody else may write to (a cache's),
			/// not looked at: the new file replaces whatever stands there then (a link itself, never
			/// what it names), as the folder's writers replace each other's entries.
			OwnEntry
		};
		/// The path as it was given, for messages.
		std::string given;
		/// The path at the end of the links (`given` when it is no link).
		std::string path;
		Kind kind = Kind::Missing;
		/// The folder, open (O_PATH), and the file's name in it.
		std::shared_ptr<const int> folder;
		std::string name;
		FileIdentity folderIdentity;
		/// The file's identity and permission bits when it exists (kind is not Missing).
		FileIdentity fileIdentity;
		unsigned permissions = 0;
		/// The permission bits a new file is made with (less the umask).
		unsigned newFileMode = 0666;
		/// For a target written straight through: how many interruptions (signals a command takes
		/// to stop) have come so far. A write that waits for the reader or device to take its bytes
		/// gives up once the count is past what it was when the file was opened (one that came
		/// before, such as what stopped a run that now writes its result, does not count).
		/// Nothing: the write waits as long as it takes.
		unsigned (*interruptions)() = nullptr;

		/// Written in place, with nothing to replace or remove.
		bool straightThrough() const { return kind == Kind::CharacterDevice || kind == Kind::Fifo; }
		/// The folder's descriptor (-1 for a target never resolved).
		int folderDescriptor() const { return folder ? *folder : -1; }
		/// Whether both name one file: the same file, or the same name in the same folder (a file
		/// not made yet is known by these).
		bool sameFile(const OutputTarget& other) const;
	};

	/// Why this process's user leaves `entry` (as lstat gives it) in the folder `folder` (as fstat
	/// gives it) alone: in a sticky folder that others may write to (as /tmp), a symbolic link is
	/// not followed, a FIFO not written and a regular file not replaced when it belongs to neither
	/// this user nor the folder's owner, as the kernel refuses such opens (another user may have
	/// planted it there). Nothing when it may be used.
	std::optional<std::string> sharedFolderRefusal(const struct stat& folder, const struct stat& entry);

	/// Resolves `path` to its target: each symbolic link (relative ones from their own folder) is
	/// followed, and a FIFO or a file taken, unless `sharedFolderRefusal` refuses it. Returns false
	/// with the reason for anything no output goes to: a missing folder, a folder, a block device,
	/// a socket, a loop of links, a path naming no file, a path that cannot be looked at.
	bool resolveOutputTarget(const std::string& path, OutputTarget& target, std::string* error = nullptr);
	/// The folder of `path`, resolved as above, in a target whose name is the path's last part, not
	/// looked at (kind Missing): for `resolveSibling`, for files named after `path` beside it.
	bool resolveOutputFolder(const std::string& path, OutputTarget& folder, std::string* error = nullptr);
	/// The target `name` (a file name, no folder) of kind OwnEntry in the open folder `folder` (its
	/// descriptor is duplicated; `folderPath` names it in messages), made with mode `newFileMode`.
	bool ownEntryTarget(int folder, const std::string& folderPath, const std::string& name, unsigned newFileMode,
	                    OutputTarget& target, std::string* error = nullptr);
	/// Resolves `name` (a file name, no folder) in the folder of `beside`, as above.
	bool resolveSibling(const OutputTarget& beside, const std::string& name, OutputTarget& target,
	                    std::string* error = nullptr);
}
