// New files on a file system that neither renames without replacing nor makes hard links (some
// network and FUSE ones), the calls made to fail as there: the file is still put in place, and
// still never over what appeared under its name meanwhile.
#include "support/FailingRenames.h"
#include "support/ScratchFileSystem.h"

#include <velquari/Core/OutputFile.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <sys/stat.h>

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		// Error text the commit reports when something appeared under the name after the
		// no-replace rename failed and before the fallback could put the file there.
		constexpr const char* kChanged = "the path changed while the file was written; it is left as it is";

		// Reads the whole file as bytes. A path that cannot be opened gives an empty string,
		// because the stream yields no characters.
		std::string readAll(const fs::path& path)
		{
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		// Creates the file or truncates it, then writes the text with no newline added.
		void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

		class OutputFileWithoutRenamesTest : public ::testing::Test
		{
		protected:
			// Each test works only under scratch.path(), so the names listed there are all its
			// own.
			ScratchFolder scratch{"output-file-without-renames"};
		};
	}

	TEST_F(OutputFileWithoutRenamesTest, ANewFileIsStillPutInPlace)
	{
		// noReplaceError and linkError are the errno values that FailingRenames makes the
		// no-replace rename and the hard link fail with.
		struct Case
		{
			std::string name;
			int noReplaceError;
			int linkError;
			/// The commit's error; empty when it commits.
			std::string error;
		};
		// The first four pairs stand for "not supported", so the commit falls back and succeeds.
		// EIO on either call is a real failure and is reported with its strerror text.
		const std::vector<Case> cases = {
		    {"the rename unknown to the file system, no hard links", EINVAL, EPERM, ""},
		    {"the rename unknown to the kernel, no hard links", ENOSYS, EPERM, ""},
		    {"neither supported", EOPNOTSUPP, EOPNOTSUPP, ""},
		    {"hard links unknown to the file system", EINVAL, ENOSYS, ""},
		    {"a link that fails for another reason", EINVAL, EIO, "cannot put the file in place: Input/output error"},
		    {"a rename that fails for another reason", EIO, EPERM, "cannot put the file in place: Input/output error"},
		};
		// A new file gets the permissions any new file gets (not the placeholder's).
		const mode_t mask = ::umask(0);
		::umask(mask);
		// The folder is emptied for every case, so sortedNames sees only what this one write left
		// behind.
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const fs::path folder = scratch.path() / "case";
			fs::remove_all(folder);
			fs::create_directories(folder);
			const fs::path path = folder / "out.bin";
			std::string error;
			{
				// Held in a scope so the failures apply only to the write, not to the checks that
				// follow.
				const FailingRenames failing(c.noReplaceError, c.linkError);
				EXPECT_EQ(writeOutputFile(path.string(), "new bytes", 9, &error), c.error.empty()) << error;
				// Exactly one no-replace attempt is made, whichever way the fallback then goes.
				EXPECT_EQ(failing.failedNoReplaceCalls(), 1);
			}
			if (c.error.empty())
			{
				EXPECT_EQ(readAll(path), "new bytes");
				// For example, with a umask of 022 the file must be 0666 & ~022 = 0644.
				EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0666 & ~mask));
				// Only the final name remains, with no temporary or placeholder beside it.
				EXPECT_EQ(sortedNames(folder), std::vector<std::string>{"out.bin"});
			}
			else
			{
				EXPECT_EQ(error, c.error);
				// A failed commit removes everything it made in the folder.
				EXPECT_TRUE(sortedNames(folder).empty());
			}
		}
	}

	TEST_F(OutputFileWithoutRenamesTest, WhatAppearsUnderTheNameMeanwhileStays)
	{
		const fs::path path = scratch.path() / "out.bin";
		// A symlink case points at this file, and its unchanged text shows the link was never
		// followed.
		const fs::path other = scratch.path() / "other";
		writeText(other, "theirs");
		struct Case
		{
			std::string name;
			std::function<void()> plant;
			std::function<void()> check;
		};
		const std::vector<Case> cases = {
		    {"a file", [&] { writeText(path, "planted"); }, [&] { EXPECT_EQ(readAll(path), "planted"); }},
		    {"an empty file", [&] { writeText(path, ""); }, [&] { EXPECT_EQ(fs::file_size(path), 0u); }},
		    {"a link to another file", [&] { fs::create_symlink("other", path); },
		     [&] { EXPECT_TRUE(fs::is_symlink(path)); }},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			fs::remove(path);
			// The file is opened and written before FailingRenames is installed, so only the
			// commit meets the failures.
			OutputFile file;
			std::string error;
			ASSERT_TRUE(file.open(path.string(), &error)) << error;
			ASSERT_TRUE(file.write("new", 3, &error)) << error;
			FailingRenames failing(EINVAL, EPERM);
			// plant runs right after the no-replace call fails, which is the moment between the
			// first attempt and the fallback.
			failing.whenNoReplaceFails(c.plant);
			EXPECT_FALSE(file.commit(&error));
			EXPECT_EQ(error, kChanged);
			c.check();
			EXPECT_EQ(readAll(other), "theirs");
			// Whatever was planted is the only out.bin, and no temporary file is left beside it.
			EXPECT_EQ(sortedNames(scratch.path()), (std::vector<std::string>{"other", "out.bin"}));
		}
	}

	TEST_F(OutputFileWithoutRenamesTest, AFailedRenameLeavesNeitherTheFileNorItsPlaceholder)
	{
		const fs::path path = scratch.path() / "out.bin";
		std::string error;
		{
			// The third errno also makes the plain rename fail, after the no-replace call and the
			// link have both reported "unsupported".
			const FailingRenames failing(EINVAL, EPERM, EIO);
			EXPECT_FALSE(writeOutputFile(path.string(), "new", 3, &error));
			EXPECT_EQ(failing.failedRenameCalls(), 1);
		}
		EXPECT_EQ(error, "cannot put the file in place: Input/output error");
		EXPECT_TRUE(sortedNames(scratch.path()).empty());

		// A recording kept on failure stays as its sibling, to be finished later.
		OutputFile file;
		ASSERT_TRUE(file.open(path.string(), &error)) << error;
		ASSERT_TRUE(file.write("kept", 4, &error)) << error;
		// With this set, a failed commit leaves the written bytes under NAME.partial instead of
		// removing them.
		file.keepOnFailure();
		{
			const FailingRenames failing(EINVAL, EPERM, EIO);
			EXPECT_FALSE(file.commit(&error));
		}
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"out.bin.partial"});
		EXPECT_EQ(readAll(scratch.path() / "out.bin.partial"), "kept");
	}

	TEST_F(OutputFileWithoutRenamesTest, AResumedFileIsPutWhereNothingIsAndNowhereElse)
	{
		const fs::path partial = scratch.path() / "out.bin.partial";
		const fs::path path = scratch.path() / "out.bin";
		writeText(partial, "resumed");
		std::string error;
		{
			OutputFile file;
			ASSERT_TRUE(file.resume(partial.string(), &error)) << error;
			// resume reopens the partial file, and resumeAt sets the name it will be committed to.
			ASSERT_TRUE(file.resumeAt(path.string(), &error)) << error;
			const FailingRenames failing(ENOSYS, EPERM);
			ASSERT_TRUE(file.commit(&error)) << error;
		}
		EXPECT_EQ(readAll(path), "resumed");
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"out.bin"});

		// Moves the committed file back so the same partial file can be resumed a second time.
		fs::rename(path, partial);
		OutputFile file;
		ASSERT_TRUE(file.resume(partial.string(), &error)) << error;
		ASSERT_TRUE(file.resumeAt(path.string(), &error)) << error;
		FailingRenames failing(ENOSYS, EPERM);
		failing.whenNoReplaceFails([&] { writeText(path, "planted"); });
		EXPECT_FALSE(file.commit(&error));
		// The error quotes the path and says that nothing is replaced.
		EXPECT_EQ(error, "\"" + path.string() + "\" exists, and nothing is replaced");
		EXPECT_EQ(readAll(path), "planted");
		// The partial file keeps its bytes, so the resume can be tried again.
		EXPECT_EQ(readAll(partial), "resumed");
	}
}
