// Output paths resolved through descriptors: what a file not made yet is, which links are
// followed, and names as long as a folder takes.
#include "support/ScratchFileSystem.h"

#include <velquari/Core/OutputFile.h>
#include <velquari/Core/OutputTarget.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		/// A user other than root, to own what another user would plant.
		constexpr uid_t kOtherUser = 65534;

		// Error text for a link that is refused by the sticky-folder rule below.
		const std::string protectedLink =
		    "it is a symbolic link in a sticky folder that others may write to, and it belongs to neither this user "
		    "nor the folder's owner: it is not followed";

		// Reads the whole file as bytes; a file that cannot be opened reads as empty.
		std::string readAll(const fs::path& path)
		{
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

		// A resolution failure is recorded with EXPECT_TRUE, but the target is still returned so
		// the remaining comparisons run.
		OutputTarget resolved(const fs::path& path)
		{
			OutputTarget target;
			std::string error;
			EXPECT_TRUE(resolveOutputTarget(path.string(), target, &error)) << path << ": " << error;
			return target;
		}

		class OutputTargetTest : public ::testing::Test
		{
		protected:
			// Every test builds its tree under scratch.path().
			ScratchFolder scratch{"output-target"};
		};
	}

	TEST_F(OutputTargetTest, AFileNotMadeYetIsKnownByItsFolderAndName)
	{
		// The layout is a/f, a hard link c/h to it, and b as a symlink to a. The names o and p are
		// never created.
		const fs::path root = scratch.path();
		fs::create_directories(root / "a");
		fs::create_directories(root / "c");
		fs::create_directory_symlink("a", root / "b");
		writeText(root / "a" / "f", "file");
		fs::create_hard_link(root / "a" / "f", root / "c" / "h");
		// One folder under two paths that no link joins, where it can be mounted.
		const std::optional<BindMount> mounted = BindMount::mount(root / "a", root / "m");
		struct Case
		{
			std::string name;
			fs::path first;
			fs::path second;
			// The expected result of sameFile, which is checked in both directions.
			bool same;
		};
		std::vector<Case> cases = {
		    {"the same name spelled with .", root / "a" / "o", root / "a" / "." / "o", true},
		    {"through a link to the folder", root / "a" / "o", root / "b" / "o", true},
		    {"through ..", root / "a" / "o", root / "c" / ".." / "a" / "o", true},
		    {"a hard link to a file", root / "a" / "f", root / "c" / "h", true},
		    {"the same name in another folder", root / "a" / "o", root / "c" / "o", false},
		    {"another name in the same folder", root / "a" / "o", root / "a" / "p", false},
		};
		// The bind-mount case is added only when mount returned a value, so the test still runs
		// where mounting is not possible.
		if (mounted)
			cases.push_back({"through a bind mount", root / "a" / "o", root / "m" / "o", true});
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const OutputTarget first = resolved(c.first);
			const OutputTarget second = resolved(c.second);
			EXPECT_EQ(first.sameFile(second), c.same);
			EXPECT_EQ(second.sameFile(first), c.same);
		}
	}

	TEST_F(OutputTargetTest, ALinkInASharedStickyFolderIsFollowedOnlyForItsOwnerOrTheFolders)
	{
		// chown and lchown to another user need root.
		if (::geteuid() != 0)
			GTEST_SKIP() << "links of another user can be made by root only";
		const fs::path root = scratch.path();
		fs::create_directories(root / "private");
		// With mode 0700 only the owner can enter, so the secret can be reached only by following
		// a link.
		fs::permissions(root / "private", fs::perms(0700));
		const fs::path secret = root / "private" / "secret";
		writeText(secret, "secret");
		/// A folder of `mode` owned by `owner` with a link "out" to the secret owned by `linkOwner`.
		const auto folderWithLink = [&](const std::string& name, unsigned mode, uid_t owner, uid_t linkOwner) {
			const fs::path folder = root / name;
			fs::create_directories(folder);
			EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
			EXPECT_EQ(::chmod(folder.c_str(), mode_t(mode)), 0);
			fs::create_symlink(secret, folder / "out");
			// lchown changes the link's own owner, not the secret it points to.
			EXPECT_EQ(::lchown((folder / "out").c_str(), linkOwner, linkOwner), 0);
			return folder / "out";
		};
		struct Case
		{
			std::string name;
			fs::path path;
			bool followed;
		};
		// Only the first case is refused, because it alone has everything the rule needs: the
		// sticky bit, write access for others, and a link owner that is neither this user nor the
		// folder's owner. For example, 01775 is sticky but others cannot write to it, so that link
		// is followed.
		const std::vector<Case> cases = {
		    {"another user's link in a sticky folder anyone may write to",
		     folderWithLink("shared", 01777, 0, kOtherUser), false},
		    {"this user's own link there", folderWithLink("own", 01777, 0, 0), true},
		    {"the link of the folder's owner", folderWithLink("theirs", 01777, kOtherUser, kOtherUser), true},
		    {"another user's link in a folder anyone may write to, not sticky",
		     folderWithLink("open", 0777, 0, kOtherUser), true},
		    {"another user's link in a sticky folder only its group may write to",
		     folderWithLink("group", 01775, 0, kOtherUser), true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			OutputTarget target;
			std::string error;
			EXPECT_EQ(resolveOutputTarget(c.path.string(), target, &error), c.followed) << error;
			if (c.followed)
			{
				// A followed link resolves to the secret's own path.
				EXPECT_EQ(target.path, secret.string());
			}
			else
			{
				EXPECT_EQ(error, protectedLink);
			}
		}

		// A folder on the way is such a link too: the path goes nowhere.
		fs::create_directory_symlink(root / "private", root / "shared" / "folder");
		// Another user's link to the private folder, placed inside the shared sticky folder.
		ASSERT_EQ(::lchown((root / "shared" / "folder").c_str(), kOtherUser, kOtherUser), 0);
		std::string error;
		// The refused link sits partway along the path, and the write is still refused with the
		// same text.
		EXPECT_FALSE(writeOutputFile((root / "shared" / "folder" / "new").string(), "x", 1, &error));
		EXPECT_EQ(error, protectedLink);
		// Replacing the refused link itself fails too.
		EXPECT_FALSE(writeOutputFile((root / "shared" / "out").string(), "replaced", 8, &error));
		EXPECT_EQ(error, protectedLink);
		EXPECT_EQ(readAll(secret), "secret");
		// Neither write reached the private folder: the secret is unchanged and nothing was added
		// beside it.
		EXPECT_EQ(sortedNames(root / "private"), std::vector<std::string>{"secret"});
	}

	TEST_F(OutputTargetTest, AFifoOrFileInASharedStickyFolderIsWrittenOnlyForItsOwnerOrTheFolders)
	{
		if (::geteuid() != 0)
			GTEST_SKIP() << "files of another user can be made by root only";
		const std::string refusedFifo =
		    "it is a FIFO in a sticky folder that others may write to, and it belongs to neither this user nor the "
		    "folder's owner: it is not written";
		const std::string refusedFile =
		    "it is a file in a sticky folder that others may write to, and it belongs to neither this user nor the "
		    "folder's owner: it is not replaced";
		const fs::path root = scratch.path();
		/// A folder of `mode` owned by `owner` with a FIFO or file "out" owned by `fileOwner`.
		const auto folderWith = [&](const std::string& name, bool fifo, unsigned mode, uid_t owner, uid_t fileOwner) {
			const fs::path folder = root / name;
			fs::create_directories(folder);
			EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
			EXPECT_EQ(::chmod(folder.c_str(), mode_t(mode)), 0);
			const fs::path out = folder / "out";
			if (fifo)
			{
				// chmod follows chown below, so the mode is 0666 whatever the umask and whatever
				// chown cleared.
				EXPECT_EQ(::mkfifo(out.c_str(), 0666), 0);
			}
			else
			{
				writeText(out, "theirs");
			}
			EXPECT_EQ(::chown(out.c_str(), fileOwner, fileOwner), 0);
			EXPECT_EQ(::chmod(out.c_str(), 0666), 0);
			return out;
		};
		struct Case
		{
			std::string name;
			fs::path path;
			/// The error; empty when it is written.
			std::string error;
		};
		const std::vector<Case> cases = {
		    {"another user's FIFO in a sticky folder anyone may write to",
		     folderWith("shared-fifo", true, 01777, 0, kOtherUser), refusedFifo},
		    {"another user's file there", folderWith("shared-file", false, 01777, 0, kOtherUser), refusedFile},
		    {"this user's own FIFO there", folderWith("own-fifo", true, 01777, 0, 0), ""},
		    {"this user's own file there", folderWith("own-file", false, 01777, 0, 0), ""},
		    {"the FIFO of the folder's owner", folderWith("theirs-fifo", true, 01777, kOtherUser, kOtherUser), ""},
		    {"the file of the folder's owner", folderWith("theirs-file", false, 01777, kOtherUser, kOtherUser), ""},
		    {"another user's file in a folder anyone may write to, not sticky",
		     folderWith("open", false, 0777, 0, kOtherUser), ""},
		    {"another user's FIFO in a sticky folder only its group may write to",
		     folderWith("group", true, 01775, 0, kOtherUser), ""},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			// symlink_status reads what is at the path itself without following anything.
			const bool fifo = fs::is_fifo(fs::symlink_status(c.path));
			OutputTarget target;
			std::string error;
			EXPECT_EQ(resolveOutputTarget(c.path.string(), target, &error), c.error.empty()) << error;
			EXPECT_EQ(error, c.error);
			// The FIFO's planter holds it open for reading, as one would who waits for the bytes.
			const int reader = fifo ? ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
			EXPECT_EQ(writeOutputFile(c.path.string(), "root's", 6, &error), c.error.empty()) << error;
			char buffer[16] = {};
			// Reads at most 16 bytes. When nothing was written, the non-blocking read returns -1,
			// which is clamped to 0 and gives an empty string.
			const std::string taken =
			    fifo ? std::string(buffer, std::size_t(std::max<ssize_t>(::read(reader, buffer, sizeof buffer), 0)))
			         : readAll(c.path);
			if (reader >= 0)
				::close(reader);
			if (c.error.empty())
			{
				EXPECT_EQ(taken, "root's");
			}
			else
			{
				EXPECT_EQ(error, c.error);
				// A refused FIFO receives no bytes, and a refused file keeps its old text.
				EXPECT_EQ(taken, fifo ? "" : "theirs");
				struct stat info{};
				ASSERT_EQ(::lstat(c.path.c_str(), &info), 0);
				// The entry is still the other user's, so it was neither written into nor replaced
				// by a new file.
				EXPECT_EQ(info.st_uid, kOtherUser);
			}
			// Only "out" is left in the folder, with no temporary beside it.
			EXPECT_EQ(sortedNames(c.path.parent_path()), std::vector<std::string>{"out"});
		}
	}

	TEST_F(OutputTargetTest, NamesUpToTheFoldersLimitAreWritten)
	{
		// For example, with a limit of 255 the loop covers lengths 246 to 255.
		const long limit = ::pathconf(scratch.path().c_str(), _PC_NAME_MAX);
		ASSERT_GT(limit, 16);
		// The names "NAME.partial" does not fit beside, and a name just short of that.
		for (long length = limit - 9; length <= limit; ++length)
		{
			// The length - 4 'n' characters plus the four characters of ".qxf" make a name exactly
			// `length` long.
			const std::string name = std::string(std::size_t(length) - 4, 'n') + ".qxf";
			SCOPED_TRACE(name.size());
			const fs::path path = scratch.path() / name;
			std::string error;
			// The second write replaces an existing file, which takes another path than making a
			// new one.
			for (const char* text : {"first", "second"})
			{
				ASSERT_TRUE(writeOutputFile(path.string(), text, std::strlen(text), &error)) << error;
				EXPECT_EQ(readAll(path), text);
			}
			EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{name});
			// The file is removed so the next length starts from an empty folder.
			fs::remove(path);
		}
	}
}
