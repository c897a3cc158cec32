/*
 * Tests ownEntryTarget and writeOutputFile together. ownEntryTarget turns a folder descriptor, the
 * folder's path, a single file name and a mode into an OutputTarget, and writeOutputFile then puts
 * the whole text at that name. The fixture opens the scratch folder once per test as a directory
 * descriptor and passes it to each target. The tests check three things. Whatever occupies the
 * name at write time is replaced by a regular file with the requested mode less the umask. A
 * folder at the name makes the write fail and is left intact. No other entry is left in the
 * folder.
 */
#include "support/ScratchFileSystem.h"

#include <velquari/Lib/Descriptor.h>
#include <velquari/Lib/OutputFile.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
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
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

		/// The umask, left as it was.
		mode_t currentUmask()
		{
			// The umask can only be read by setting it, so it is set to 0 and put back at once,
			// leaving the process mask as it was.
			const mode_t mask = ::umask(0);
			::umask(mask);
			return mask;
		}

		class OutputFileOwnEntryTest : public ::testing::Test
		{
		protected:
			ScratchFolder scratch{"output-own-entry"};
			// O_DIRECTORY makes the open fail on anything but a folder; the test checks
			// folder.valid() before using it.
			Descriptor folder{::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

			bool write(const OutputTarget& target, const std::string& text, std::string* error)
			{
				return writeOutputFile(target, text.data(), text.size(), error);
			}
		};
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
		// The requested 0600 goes through the umask: with umask 022 it stays 0600, with umask 0200
		// it becomes 0400.
		const mode_t expectedMode = 0600 & ~currentUmask();
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const fs::path entry = scratch.path() / "7_entry";
			// Each case starts with nothing at the name, so the previous case's file is removed
			// first.
			fs::remove(entry);
			ASSERT_TRUE(folder.valid());
			OutputTarget target;
			std::string error;
			ASSERT_TRUE(ownEntryTarget(folder.get(), scratch.path().string(), "7_entry", 0600, target, &error)) << error;
			EXPECT_EQ(target.path, entry.string());
			// The entry is planted after the target is made, so writeOutputFile must cope with
			// whatever appeared in between.
			c.plant(entry);
			ASSERT_TRUE(write(target, "new", &error)) << error;
			EXPECT_FALSE(fs::is_symlink(entry));
			EXPECT_TRUE(fs::is_regular_file(entry));
			EXPECT_EQ(readAll(entry), "new");
			struct stat info{};
			ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
			// lstat reads the entry itself, so a link left at the name would show its own mode,
			// not its target's.
			EXPECT_EQ(info.st_mode & 07777, expectedMode);
			EXPECT_EQ(readAll(elsewhere), "theirs");
			// Only the entry and the link target remain: the write leaves no temporary or extra
			// file.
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
		// The target is still made with a folder at the name; only the write fails.
		EXPECT_FALSE(write(target, "new", &error));
		EXPECT_EQ(error, "cannot replace the file: Is a directory");
		EXPECT_EQ(readAll(scratch.path() / "7_entry" / "inside"), "kept");
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"7_entry"});
	}

	TEST_F(OutputFileOwnEntryTest, ANameThatIsNoFileNameInTheFolderIsRefused)
	{
		// The empty name, the dot entries and names containing a slash are all refused with one
		// message.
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
		// An invalid descriptor is reported with the system's text for EBADF.
		EXPECT_FALSE(ownEntryTarget(-1, "nowhere", "7_entry", 0600, target, &error));
		EXPECT_EQ(error, "Bad file descriptor");
	}
}
