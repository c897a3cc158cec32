/*
 * Checks the output writer: bytes go into a sibling file whose name ends in ".partial" and are put
 * in place only on commit, while character devices and FIFOs are written straight through. Each
 * test runs in its own scratch folder and compares the folder's listing (sortedNames) with what
 * should stand, which shows that no sibling file is left behind. The tests drive writeOutputFile,
 * OutputFile's open, write and commit, checkOutputPath, siblingTarget and ownEntryTarget. Races
 * are staged through an ActionAfterSync hook, which runs after the written file is synced and
 * before the commit checks the path again.
 */
#include "support/ActionAfterSync.h"
#include "support/ScratchFileSystem.h"

#include <velquari/Core/Descriptor.h>
#include <velquari/Core/OutputFile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		std::string readAll(const fs::path& path)
		{
			// Binary mode, so the bytes come back exactly as stored, with no newline translation.
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		// The temporary stream is closed at the end of the statement, so the file is complete
		// before the next line reads it or changes its mode.
		void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

		bool writeString(const std::string& path, const std::string& text, std::string* error)
		{
			// The one-call form: opens, writes all of `text` and commits, and returns false with
			// the reason in `error` at the first step that fails.
			return writeOutputFile(path, text.data(), text.size(), error);
		}

		class OutputFileTest : public ::testing::Test
		{
		protected:
			ScratchFolder scratch{"output-file"};
		};

		/// The umask, left as it was.
		mode_t currentUmask()
		{
			// The umask can only be read by setting it, so it is set to 0 and at once put back.
			const mode_t mask = ::umask(0);
			::umask(mask);
			return mask;
		}

		class OutputFileOwnEntryTest : public ::testing::Test
		{
		protected:
			ScratchFolder scratch{"output-own-entry"};
			// A directory descriptor for the scratch folder; ownEntryTarget names its entry
			// relative to it.
			Descriptor folder{::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

			bool write(const OutputTarget& target, const std::string& text, std::string* error)
			{
				return writeOutputFile(target, text.data(), text.size(), error);
			}
		};
	}

	TEST_F(OutputFileTest, ReplacesARegularFileOnlyOnCommitKeepingItsPermissions)
	{
		const fs::path path = scratch.path() / "out.bin";
		writeText(path, "old");
		// A mode other than the writer's default, so the check below shows that the replacement
		// took the old file's permissions.
		fs::permissions(path, fs::perms(0640));
		OutputFile file;
		std::string error;
		ASSERT_TRUE(file.open(path.string(), &error)) << error;
		ASSERT_TRUE(file.write("new bytes", 9, &error)) << error;
		// Before the commit the written bytes sit only in the sibling file, and the old content
		// still stands at the path.
		EXPECT_EQ(readAll(path), "old");
		ASSERT_TRUE(file.commit(&error)) << error;
		EXPECT_EQ(readAll(path), "new bytes");
		EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"out.bin"});
	}

	TEST_F(OutputFileTest, ReplacingAFileCarriesNeitherSetUserIdNorSetGroupId)
	{
		/// A user other than root, whose file root replaces.
		constexpr uid_t kOtherUser = 65534;
		// Only root can hand a file to another user, so the cases for another user's file are
		// skipped otherwise.
		const bool root = ::geteuid() == 0;
		struct Case
		{
			std::string name;
			unsigned mode;
			bool othersFile;
			unsigned expected;
		};
		// The set-user-ID and set-group-ID bits are dropped whoever owned the file, while the
		// sticky bit stays: 06777 becomes 0777, 04700 becomes 0700, 01644 stays 01644.
		const std::vector<Case> cases = {
		    {"another user's file, everything set", 06777, true, 0777},
		    {"another user's set-user-ID file", 04755, true, 0755},
		    {"another user's set-group-ID file", 02750, true, 0750},
		    {"this user's own set-user-ID file", 04700, false, 0700},
		    {"sticky, which is no right", 01644, false, 01644},
		    {"plain permissions", 0640, false, 0640},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			if (c.othersFile && !root)
				continue;
			const fs::path path = scratch.path() / "out.bin";
			// Removed first, so that each case starts from a new file rather than one a previous
			// case replaced.
			fs::remove(path);
			writeText(path, "old");
			if (c.othersFile)
			{
				ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
			}
			ASSERT_EQ(::chmod(path.c_str(), mode_t(c.mode)), 0) << std::strerror(errno);
			std::string error;
			ASSERT_TRUE(writeString(path.string(), "new", &error)) << error;
			struct stat info{};
			ASSERT_EQ(::lstat(path.c_str(), &info), 0);
			EXPECT_EQ(info.st_mode & 07777, c.expected);
			// The replacement belongs to the writer, not to the old owner, which is why the old
			// file's set-ID bits must not carry over.
			EXPECT_EQ(info.st_uid, ::geteuid());
			EXPECT_EQ(info.st_gid, ::getegid());
			EXPECT_EQ(readAll(path), "new");
		}
	}

	TEST_F(OutputFileTest, AbandonedOrFailedWritesRemoveOnlyTheirOwnFile)
	{
		const fs::path path = scratch.path() / "out.bin";
		writeText(path, "old");
		{
			OutputFile file;
			ASSERT_TRUE(file.open(path.string()));
			ASSERT_TRUE(file.write("partial", 7));
		}  // destroyed without commit
		// Destroying an OutputFile that was never committed removes its sibling file and leaves
		// the target as it was.
		EXPECT_EQ(readAll(path), "old");
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"out.bin"});

		// A file the writer did not make, under the name it would use first, is never touched.
		const fs::path foreign = scratch.path() / "out.bin.partial";
		// The writer cannot use "out.bin.partial" for itself, so it takes another name and renames
		// that file away on commit, and the listing holds just these two names.
		writeText(foreign, "someone else's");
		std::string error;
		ASSERT_TRUE(writeString(path.string(), "new", &error)) << error;
		EXPECT_EQ(readAll(path), "new");
		EXPECT_EQ(readAll(foreign), "someone else's");
		EXPECT_EQ(sortedNames(scratch.path()), (std::vector<std::string>{"out.bin", "out.bin.partial"}));
	}

	TEST_F(OutputFileTest, WritesThroughSymbolicLinksAndKeepsThem)
	{
		fs::create_directories(scratch.path() / "data");
		const fs::path target = scratch.path() / "data" / "target.bin";
		writeText(target, "old");
		// A relative link to a relative link, and a link to a file not made yet.
		fs::create_symlink("data/target.bin", scratch.path() / "first");
		fs::create_symlink("first", scratch.path() / "second");
		fs::create_symlink("data/new.bin", scratch.path() / "dangling");
		std::string error;
		ASSERT_TRUE(writeString((scratch.path() / "second").string(), "through links", &error)) << error;
		ASSERT_TRUE(writeString((scratch.path() / "dangling").string(), "made", &error)) << error;
		// The write replaced what the chain of links led to, and each link still stands.
		for (const char* link : {"first", "second", "dangling"})
			EXPECT_TRUE(fs::is_symlink(scratch.path() / link)) << link;
		EXPECT_EQ(readAll(target), "through links");
		EXPECT_EQ(readAll(scratch.path() / "data" / "new.bin"), "made");
		EXPECT_EQ(sortedNames(scratch.path() / "data"), (std::vector<std::string>{"new.bin", "target.bin"}));
	}

	TEST_F(OutputFileTest, WritesStraightThroughCharacterDevicesAndLeavesThem)
	{
		// The nodes are made with the device numbers of the system's null and full devices; where
		// nodes cannot be made the result is empty and the test is skipped.
		const std::optional<fs::path> null = scratch.characterDevice("null", 1, 3);
		const std::optional<fs::path> full = scratch.characterDevice("full", 1, 7);
		if (!null || !full)
			GTEST_SKIP() << "device nodes cannot be made here (not root?)";
		fs::create_symlink("full", scratch.path() / "link-to-full");
		std::string error;
		EXPECT_TRUE(writeString(null->string(), "discarded", &error)) << error;

		for (const fs::path& path : {*full, scratch.path() / "link-to-full"})
		{
			SCOPED_TRACE(path.string());
			// A device is written directly, so the full device's out-of-space error surfaces, the
			// same through a link.
			EXPECT_FALSE(writeString(path.string(), "no room", &error));
			EXPECT_EQ(error, "write error: No space left on device");
		}
		for (const fs::path& node : {*null, *full})
			EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node))) << node;
		EXPECT_TRUE(fs::is_symlink(scratch.path() / "link-to-full"));
		// No sibling file was made beside the devices.
		EXPECT_EQ(sortedNames(scratch.path()), (std::vector<std::string>{"full", "link-to-full", "null"}));
	}

	TEST_F(OutputFileTest, WritesIntoAFifoWithAReaderAndRefusesOneWithout)
	{
		const fs::path fifo = scratch.path() / "pipe";
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
		std::string error;
		// With no reader the FIFO is refused with a message rather than waited on.
		EXPECT_FALSE(writeString(fifo.string(), "nobody listens", &error));
		EXPECT_EQ(error, "the FIFO has no reader");

		// The reader opens first (non-blocking), so that the writer finds it.
		const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(reader, 0);
		ASSERT_TRUE(writeString(fifo.string(), "through the pipe", &error)) << error;
		char buffer[64] = {};
		const ssize_t count = ::read(reader, buffer, sizeof buffer);
		::close(reader);
		// The max keeps a failed read's -1 from turning into a huge size.
		EXPECT_EQ(std::string(buffer, std::size_t(std::max<ssize_t>(count, 0))), "through the pipe");
		EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"pipe"});
	}

	TEST_F(OutputFileTest, RefusesWhatNoOutputGoesTo)
	{
		fs::create_directories(scratch.path() / "folder");
		// Two links naming each other: resolving either fails with the system's message for too
		// many link levels.
		fs::create_symlink("loop-b", scratch.path() / "loop-a");
		fs::create_symlink("loop-a", scratch.path() / "loop-b");
		struct Case
		{
			std::string name;
			std::string path;
			std::string message;
		};
		std::vector<Case> cases = {
		    {"folder", (scratch.path() / "folder").string(), "it is a folder"},
		    {"folder with a slash", (scratch.path() / "folder").string() + "/", "it is a folder"},
		    {"missing folder with a slash", (scratch.path() / "none").string() + "/", "the path names no file"},
		    {"empty", "", "the path names no file"},
		    {"loop of links", (scratch.path() / "loop-a").string(), "Too many levels of symbolic links"},
		};
		// A block device is added only where the node can be made.
		if (const std::optional<fs::path> block = scratch.blockDevice("disk", 7, 0))
			cases.push_back({"block device", block->string(), "it is a block device"});
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::string error;
			OutputFile file;
			// The open and the standalone check must refuse each path with the same message.
			EXPECT_FALSE(file.open(c.path, &error));
			EXPECT_EQ(error, c.message);
			error.clear();
			EXPECT_FALSE(checkOutputPath(c.path, &error));
			EXPECT_EQ(error, c.message);
		}
		// The folder is neither replaced nor given a file.
		EXPECT_TRUE(fs::is_directory(scratch.path() / "folder"));
		EXPECT_TRUE(fs::is_empty(scratch.path() / "folder"));
	}

	TEST_F(OutputFileTest, CheckFindsFoldersWhereNoFileCanBeMade)
	{
		std::string error;
		// Looks writable to root, yet takes no new file.
		EXPECT_FALSE(checkOutputPath("/proc/version", &error));
		EXPECT_EQ(error.rfind("cannot create a file beside it: ", 0), 0u) << error;
		EXPECT_FALSE(checkOutputPath((scratch.path() / "missing" / "out.bin").string(), &error));
		EXPECT_EQ(error, "the folder \"" + (scratch.path() / "missing").string() + "\" does not exist");

		const fs::path path = scratch.path() / "out.bin";
		EXPECT_TRUE(checkOutputPath(path.string(), &error)) << error;
		// The successful check leaves nothing behind in the folder.
		EXPECT_TRUE(fs::is_empty(scratch.path()));
	}

	TEST_F(OutputFileTest, DoesNotRenameOverAPathThatBecameSomethingElse)
	{
		const fs::path path = scratch.path() / "out.bin";
		OutputFile file;
		std::string error;
		ASSERT_TRUE(file.open(path.string(), &error)) << error;
		ASSERT_TRUE(file.write("late", 4, &error)) << error;
		// Between open and commit the path becomes a FIFO, so the commit no longer sees what it
		// resolved and refuses to rename over it.
		ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
		EXPECT_FALSE(file.commit(&error));
		EXPECT_EQ(error, "the path changed while the file was written; it is left as it is");
		EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path)));
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"out.bin"});
	}

	TEST_F(OutputFileTest, AFullFileSystemFailsTheWriteAndLeavesNoPartialFile)
	{
		// A 16 KiB file system where one can be mounted; otherwise the result is empty and a 16
		// KiB file-size limit is used instead.
		const std::optional<SmallFileSystem> small = SmallFileSystem::mount(scratch.path() / "small", 16 * 1024);
		const fs::path folder = small ? small->path() : scratch.path();
		// Without a small file system, a file-size limit stands in for the full disk.
		std::optional<FileSizeLimit> limit;
		if (!small)
			limit.emplace(16 * 1024);
		const fs::path path = folder / "image.png";
		writeText(path, "previous");
		const std::string big(256 * 1024, 'x');
		std::string error;
		EXPECT_FALSE(writeString(path.string(), big, &error));
		// The limit is lifted as soon as the write has failed, so nothing after it runs under it.
		limit.reset();
		// The small file system gives the out-of-space error, and the size limit gives the
		// file-too-large one.
		EXPECT_TRUE(error == "write error: No space left on device" || error == "write error: File too large") << error;
		EXPECT_EQ(readAll(path), "previous");
		EXPECT_EQ(sortedNames(folder), std::vector<std::string>{"image.png"});
	}

	TEST_F(OutputFileTest, ACommitReplacesOnlyWhatThePathLedToWhenItWasResolved)
	{
		const std::string changed = "the path changed while the file was written; it is left as it is";
		/// What another process does between the open and the commit's check, in `folder` (which
		/// holds "input", the file no output may replace, and "out", when `existing`).
		struct Race
		{
			std::string name;
			bool existing;
			std::function<void(const fs::path& folder)> swap;
			/// The commit's error; empty when it commits.
			std::string error;
		};
		const auto renameOver = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
		// Each race puts something else at the target, at the sibling file or at the folder
		// between open and commit; each race but the last expects the commit to refuse.
		const std::vector<Race> races = {
		    {"a link to the input where no file was", false,
		     [](const fs::path& f) { fs::create_symlink("input", f / "out"); }, changed},
		    {"a hard link to the input where no file was", false,
		     [](const fs::path& f) { fs::create_hard_link(f / "input", f / "out"); }, changed},
		    {"a file of someone else's where no file was", false,
		     [](const fs::path& f) { writeText(f / "out", "theirs"); }, changed},
		    {"the file swapped for a link to the input", true,
		     [&](const fs::path& f) {
			     fs::create_symlink("input", f / "link");
			     renameOver(f / "link", f / "out");
		     },
		     changed},
		    {"the file exchanged with the input", true,
		     [](const fs::path& f) {
			     // RENAME_EXCHANGE swaps the two names in one step, so "out" then holds the input,
			     // which is why the last check reads "out" for this race.
			     ASSERT_EQ(::renameat2(AT_FDCWD, (f / "out").c_str(), AT_FDCWD, (f / "input").c_str(), RENAME_EXCHANGE), 0)
			         << std::strerror(errno);
		     },
		     changed},
		    {"another file renamed over the file", true,
		     [&](const fs::path& f) {
			     writeText(f / "other", "theirs");
			     renameOver(f / "other", f / "out");
		     },
		     changed},
		    {"the file replaced by a FIFO", true,
		     [](const fs::path& f) {
			     fs::remove(f / "out");
			     ASSERT_EQ(::mkfifo((f / "out").c_str(), 0600), 0);
		     },
		     changed},
		    {"the file written replaced by another", false,
		     [&](const fs::path& f) {
			     writeText(f / "other", "theirs");
			     // "out.partial" is the sibling file's name, so the file the commit would put in
			     // place is no longer the one written.
			     renameOver(f / "other", f / "out.partial");
		     },
		     "the file written was replaced meanwhile; nothing is put in place"},
		    {"the folder moved away and a link to the input's folder put in its place", false,
		     [](const fs::path& f) {
			     // The folder the path was resolved in moves to "moved", and "sub" becomes a link
			     // to the race folder itself; the commit still lands in "moved".
			     fs::rename(f / "sub", f / "moved");
			     fs::create_directory_symlink(".", f / "sub");
		     },
		     ""},
		};
		for (const Race& race : races)
		{
			SCOPED_TRACE(race.name);
			const fs::path folder = scratch.path() / "race";
			fs::remove_all(folder);
			fs::create_directories(folder / "sub");
			writeText(folder / "input", "input");
			// Only the race that expects no error writes inside "sub", since only that one moves a
			// folder.
			const bool inSub = race.error.empty();
			const fs::path path = inSub ? folder / "sub" / "out" : folder / "out";
			if (race.existing)
				writeText(path, "old");
			OutputFile file;
			std::string error;
			ASSERT_TRUE(file.open(path.string(), &error)) << error;
			ASSERT_TRUE(file.write("new", 3, &error)) << error;
			std::map<std::string, std::string> expected;
			// What stands at each name once the race is run, to be found unchanged after the commit.
			int hooked = 0;
			bool committed = false;
			{
				// Once the file written is on disk, just before the commit checks the names again.
				const Testing::ActionAfterSync swapping([&] {
					// Counted, to show that the hook ran exactly once, at the point the commit
					// reached.
					++hooked;
					race.swap(folder);
					// All but the file written.
					for (const auto& entry : fs::recursive_directory_iterator(folder))
						if (fs::is_regular_file(fs::symlink_status(entry.path())) && readAll(entry.path()) != "new")
							expected[fs::relative(entry.path(), folder).string()] = readAll(entry.path());
				});
				committed = file.commit(&error);
			}
			EXPECT_EQ(hooked, 1);
			EXPECT_EQ(committed, race.error.empty()) << error;
			if (!committed)
			{
				EXPECT_EQ(error, race.error);
			}
			// Nothing that stood there was replaced or removed: the input least of all.
			std::map<std::string, std::string> found;
			for (const auto& entry : fs::recursive_directory_iterator(folder))
				if (fs::is_regular_file(fs::symlink_status(entry.path())))
					found[fs::relative(entry.path(), folder).string()] = readAll(entry.path());
			if (committed)
			{
				// Into the folder it resolved to, wherever that went.
				EXPECT_EQ(found["moved/out"], "new");
				// The committed file is taken out before comparing, so any other change in the
				// folder would show as a difference.
				found.erase("moved/out");
			}
			EXPECT_EQ(found, expected);
			// The input's content is unchanged; after the exchange race it stands under "out".
			EXPECT_EQ(readAll(race.name.find("exchanged") == std::string::npos ? folder / "input" : folder / "out"),
			          "input");
		}
	}

	TEST(SiblingTargetTest, NamesThePathASiblingWasMadeForAndNothingForOtherNames)
	{
		const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
		    {"data/out.qxf.partial", "data/out.qxf"},
		    {"out.qxf.partial-4321-7", "out.qxf"},
		    {"/tmp/a.partial.partial", "/tmp/a.partial"},
		    {"a.partial-1-2.partial", "a.partial-1-2"},
		    {"out.qxf", std::nullopt},
		    {".partial", std::nullopt},
		    {"data/.partial", std::nullopt},
		    {"out.partial-12", std::nullopt},
		    {"out.partial-1-2-3", std::nullopt},
		    {"out.partial-1-2x", std::nullopt},
		    {"out.partial--2", std::nullopt},
		    {"out.partial-a-2", std::nullopt},
		    {"out.partial-1-", std::nullopt},
		    {"out.partialx", std::nullopt},
		    {"out.partial/", std::nullopt},
		};
		for (const auto& [file, expected] : cases)
			EXPECT_EQ(siblingTarget(file), expected) << file;
	}

	// Whatever stands at the name is replaced as it stands, even when it came after the target was
	// made: a link itself (what it names stays), a FIFO (not written nor waited for), a file of
	// other permissions (which the new file does not take).
	TEST_F(OutputFileOwnEntryTest, ReplacesWhatStandsAtTheNameAsItStandsWithAFileOfItsOwnMode)
	{
		struct Case
		{
			const char* name;
			std::function<void(const fs::path&)> plant;
		};
		const fs::path elsewhere = scratch.path() / "elsewhere";
		writeText(elsewhere, "theirs");
		const std::vector<Case> cases = {
		    {"nothing", [](const fs::path&) {}},
		    {"a file of other permissions",
		     [](const fs::path& entry) {
			     writeText(entry, "old");
			     fs::permissions(entry, fs::perms(0644));
		     }},
		    {"a link to a file elsewhere", [&](const fs::path& entry) { fs::create_symlink(elsewhere, entry); }},
		    {"a dangling link", [&](const fs::path& entry) { fs::create_symlink(scratch.path() / "none", entry); }},
		    {"a FIFO", [](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
		};
		// The new file gets the mode passed to ownEntryTarget under the umask: 0600 with a umask
		// of 022 stays 0600.
		const mode_t expectedMode = 0600 & ~currentUmask();
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const fs::path entry = scratch.path() / "7_entry";
			fs::remove(entry);
			ASSERT_TRUE(folder.valid());
			OutputTarget target;
			std::string error;
			// The target is made before anything is planted, so whatever stands at the name
			// arrives after it.
			ASSERT_TRUE(ownEntryTarget(folder.get(), scratch.path().string(), "7_entry", 0600, target, &error)) << error;
			EXPECT_EQ(target.path, entry.string());
			c.plant(entry);
			ASSERT_TRUE(write(target, "new", &error)) << error;
			// A planted link is itself replaced by a regular file, while what it named stays
			// unchanged.
			EXPECT_FALSE(fs::is_symlink(entry));
			EXPECT_TRUE(fs::is_regular_file(entry));
			EXPECT_EQ(readAll(entry), "new");
			struct stat info{};
			ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
			EXPECT_EQ(info.st_mode & 07777, expectedMode);
			EXPECT_EQ(readAll(elsewhere), "theirs");
			EXPECT_EQ(sortedNames(scratch.path()), (std::vector<std::string>{"7_entry", "elsewhere"}));
		}
	}

	TEST_F(OutputFileOwnEntryTest, AFolderAtTheNameIsLeftAndTheFileWrittenRemoved)
	{
		fs::create_directory(scratch.path() / "7_entry");
		writeText(scratch.path() / "7_entry" / "inside", "kept");
		OutputTarget target;
		std::string error;
		ASSERT_TRUE(ownEntryTarget(folder.get(), scratch.path().string(), "7_entry", 0600, target, &error)) << error;
		EXPECT_FALSE(write(target, "new", &error));
		// A folder at the name makes the replacement fail; the folder and its content stay, and
		// the sibling file is removed, as the listing shows.
		EXPECT_EQ(error, "cannot replace the file: Is a directory");
		EXPECT_EQ(readAll(scratch.path() / "7_entry" / "inside"), "kept");
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"7_entry"});
	}

	TEST_F(OutputFileOwnEntryTest, ANameThatIsNoFileNameInTheFolderIsRefused)
	{
		// Only a single name inside the folder is accepted: empty, dot, dot-dot and anything with
		// a slash are refused.
		for (const char* name : {"", ".", "..", "sub/7_entry", "/7_entry"})
		{
			SCOPED_TRACE(name);
			OutputTarget target;
			std::string error;
			EXPECT_FALSE(ownEntryTarget(folder.get(), scratch.path().string(), name, 0600, target, &error));
			EXPECT_EQ(error, "the path names no file");
		}
		OutputTarget target;
		std::string error;
		// An invalid folder descriptor is reported with the system's message for a bad descriptor.
		EXPECT_FALSE(ownEntryTarget(-1, "nowhere", "7_entry", 0600, target, &error));
		EXPECT_EQ(error, "Bad file descriptor");
	}
}
