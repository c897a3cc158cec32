#include "ImageFileTestSets.h"

#include "support/ScratchFileSystem.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileRecorder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <sys/stat.h>

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		class ImageFileRecorderTest : public ImageFileFixture
		{
		protected:
			ScratchFolder scratch{"qxf-recorder"};
		};

		/// `richSet` with many more images (and a time stamp each), so that the header of a
		/// recording sized for one image outgrows the room kept for it.
		SharedImageSet longSet(int images)
		{
			SharedImageSet set = richSet();
			for (int i = set.size(); i < images; ++i)
			{
				set.add(randomImage(5122, 33, 17, 1, 2, unsigned(i)));
				set.components(i).add(std::make_unique<Tag>("image " + std::to_string(i), std::vector<double>{1.0 * i}, 1));
			}
			for (int i = 0; i < set.size(); ++i)
				set.setTimestamp(i, 0.025 * i);
			return set;
		}

		bool record(const SharedImageSet& set, const std::string& path, std::uint64_t expectedImages, std::string* error)
		{
			ImageFileRecorder recorder;
			if (!recorder.open(path, expectedImages, error))
				return false;
			for (int i = 0; i < set.size(); ++i)
				if (!recorder.append(*set.get(i), set.timestamp(i), error))
					return false;
			return recorder.finish(set, error);
		}

		std::string readAll(const fs::path& path)
		{
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}
	}

	TEST_F(ImageFileRecorderTest, ARecordingReadsBackAsTheSetItRecorded)
	{
		struct Case
		{
			const char* name;
			int images;
			std::uint64_t expectedImages;
		};
		// Header room as expected, and far too little (the samples move back at the end).
		for (const Case& c : {Case{"room enough", 40, 40}, Case{"room for one", 400, 1}, Case{"empty", 0, 5}})
		{
			SCOPED_TRACE(c.name);
			SharedImageSet set = c.images > 0 ? longSet(c.images) : SharedImageSet();
			if (c.images == 0)
			{
				set.setKind(2);
				set.setModality(4);
			}
			const std::string path = (scratch.path() / "recording.qxf").string();
			std::string error;
			ASSERT_TRUE(record(set, path, c.expectedImages, &error)) << error;
			const std::unique_ptr<SharedImageSet> read = readImageSet(path, &error);
			ASSERT_NE(read, nullptr) << error;
			expectSameSet(set, *read);
			for (int i = 0; i < set.size(); ++i)
				EXPECT_DOUBLE_EQ(read->timestamp(i), set.timestamp(i)) << i;
			EXPECT_EQ(fs::directory_iterator(scratch.path())->path().filename(), "recording.qxf");
		}
	}

	TEST_F(ImageFileRecorderTest, ACompactRecordingHoldsTheBytesTheWriterMakes)
	{
		struct Case
		{
			const char* name;
			int images;
			std::uint64_t expectedImages;
		};
		// Room kept far beyond the header, far too little, none used at all.
		for (const Case& c : {Case{"room to spare", 3, 10000}, Case{"room for one", 400, 1}, Case{"empty", 0, 5}})
		{
			SCOPED_TRACE(c.name);
			SharedImageSet set = c.images > 0 ? longSet(c.images) : SharedImageSet();
			set.setKind(2);
			// A text over lines in a component of an image, which the writer keeps as it is.
			if (c.images > 0)
				set.components(c.images - 1).add(std::make_unique<Tag>("two\nlines", std::vector<double>{2}, 1));
			std::string expected;
			ASSERT_TRUE(encodeImageSet(set, expected));

			const fs::path path = scratch.path() / "recording.qxf";
			ImageFileRecorder recorder;
			std::string error;
			ASSERT_TRUE(recorder.open(path.string(), c.expectedImages, &error)) << error;
			for (int i = 0; i < set.size(); ++i)
				ASSERT_TRUE(recorder.append(*set.get(i), set.timestamp(i), &error)) << error;
			ASSERT_TRUE(recorder.finishCompact(set, &error)) << error;
			const std::string bytes = readAll(path);
			ASSERT_EQ(bytes.size(), expected.size());
			EXPECT_TRUE(bytes == expected) << "first difference at byte "
			                               << std::mismatch(bytes.begin(), bytes.end(), expected.begin()).first - bytes.begin();
		}
	}

	TEST_F(ImageFileRecorderTest, RoomKeptForAHeaderThatDidNotComeCostsNoDisk)
	{
		// Room for a long recording that ended after a few images.
		const SharedImageSet set = longSet(5);
		const fs::path path = scratch.path() / "recording.qxf";
		std::string error;
		ASSERT_TRUE(record(set, path.string(), 100000, &error)) << error;
		const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
		ASSERT_NE(read, nullptr) << error;
		expectSameSet(set, *read);

		const std::string bytes = readAll(path);
		std::uint32_t headerLength = 0;
		std::memcpy(&headerLength, bytes.data() + 4, 4);
		const std::string header = bytes.substr(8, headerLength);
		const std::size_t rootEnd = header.rfind("</properties>");
		ASSERT_NE(rootEnd, std::string::npos);
		EXPECT_EQ(header.find_first_not_of(" \n", rootEnd + 13), std::string::npos) << "only white space after the XML";
		std::uint64_t samples = 0;
		for (int i = 0; i < set.size(); ++i)
			samples += set.get(i)->mem().byteSize();
		EXPECT_GT(bytes.size(), 100 * samples) << "room kept for the header";
		struct stat info{};
		ASSERT_EQ(::stat(path.c_str(), &info), 0);
		EXPECT_LT(std::uint64_t(info.st_blocks) * 512, 2 * (headerLength + samples) + 64 * 1024)
		    << "the room not filled is a hole";
	}

	TEST_F(ImageFileRecorderTest, NeedsAFileOfItsOwn)
	{
		const std::optional<fs::path> null = scratch.characterDevice("null", 1, 3);
		if (!null)
			GTEST_SKIP() << "device nodes cannot be made here (not root?)";
		ImageFileRecorder recorder;
		std::string error;
		EXPECT_FALSE(recorder.open(null->string(), 1, &error));
		EXPECT_EQ(error, "a recording is written as it comes and needs a regular file or a new path");
		EXPECT_TRUE(fs::is_character_file(fs::symlink_status(*null)));
	}

	TEST_F(ImageFileRecorderTest, AnAbandonedRecordingLeavesTheOldFileAndNothingElse)
	{
		const fs::path path = scratch.path() / "recording.qxf";
		std::ofstream(path) << "previous";
		const SharedImageSet set = longSet(20);
		for (const bool failedWrite : {false, true})
		{
			SCOPED_TRACE(failedWrite ? "after a failed write" : "dropped");
			{
				std::optional<FileSizeLimit> limit;
				ImageFileRecorder recorder;
				ASSERT_TRUE(recorder.open(path.string(), 20));
				ASSERT_TRUE(recorder.append(*set.get(0), 0));
				if (failedWrite)
				{
					limit.emplace(16 * 1024);
					EXPECT_FALSE(recorder.append(*set.get(1), 0));
					limit.reset();
					recorder.abandon();
				}
			}
			EXPECT_EQ(readAll(path), "previous");
			EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"recording.qxf"});
		}
	}

	TEST_F(ImageFileRecorderTest, AFailedWriteKeepsTheImagesBeforeInAReadableFile)
	{
		// More images than fit: on a small file system the room kept for the header is a hole
		// that takes disk only when the header is written, so the latest images make room for
		// it; past a size limit the room is within the limit.
		const SharedImageSet set = longSet(100);
		for (const bool smallDisk : {false, true})
		{
			SCOPED_TRACE(smallDisk ? "full disk" : "file size limit");
			const std::optional<SmallFileSystem> small =
			    smallDisk ? SmallFileSystem::mount(scratch.path() / "small", 128 * 1024) : std::nullopt;
			if (smallDisk && !small)
				GTEST_SKIP() << "no small file system can be mounted here (not root?)";
			std::optional<FileSizeLimit> limit;
			const fs::path folder = smallDisk ? small->path() : scratch.path() / "limited";
			fs::create_directories(folder);
			const fs::path path = folder / "recording.qxf";
			std::ofstream(path) << "previous";
			if (!smallDisk)
				limit.emplace(128 * 1024);
			ImageFileRecorder recorder;
			std::string error;
			ASSERT_TRUE(recorder.open(path.string(), 1, &error)) << error;
			int appended = 0;
			while (appended < set.size() && recorder.append(*set.get(appended), set.timestamp(appended), &error))
				++appended;
			EXPECT_EQ(error, smallDisk ? "write error: No space left on device" : "write error: File too large");
			ASSERT_GT(appended, 0);
			ASSERT_LT(appended, set.size());
			EXPECT_TRUE(recorder.stoppedEarly());
			EXPECT_FALSE(recorder.append(*set.get(0), 0, &error));
			EXPECT_EQ(error, "the recording took no more images after a failed write");

			ASSERT_TRUE(recorder.finish(set, &error)) << error;
			limit.reset();
			const std::uint64_t kept = recorder.images();
			if (smallDisk)
				EXPECT_LT(kept, std::uint64_t(appended)) << "the header took the room of the latest images";
			else
				EXPECT_EQ(kept, std::uint64_t(appended));
			ASSERT_GT(kept, 0u);
			const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
			ASSERT_NE(read, nullptr) << error;
			ASSERT_EQ(std::uint64_t(read->size()), kept);
			for (int i = 0; i < read->size(); ++i)
			{
				EXPECT_TRUE(read->get(i)->mem() == set.get(i)->mem()) << i;
				EXPECT_DOUBLE_EQ(read->timestamp(i), set.timestamp(i)) << i;
			}
			EXPECT_EQ(sortedNames(folder), std::vector<std::string>{"recording.qxf"});
		}
	}

	TEST_F(ImageFileRecorderTest, AnUnfinishedRecordingIsRecognisedAsOne)
	{
		const fs::path path = scratch.path() / "recording.qxf";
		const SharedImageSet set = longSet(3);
		ImageFileRecorder recorder;
		ASSERT_TRUE(recorder.open(path.string(), 3));
		for (const int images : {0, 3})
		{
			for (int i = 0; i < images; ++i)
				ASSERT_TRUE(recorder.append(*set.get(i), 0));
			// What a killed process leaves: the sibling being written.
			const std::vector<std::string> names = sortedNames(scratch.path());
			ASSERT_EQ(names.size(), 1u);
			const std::string partial = (scratch.path() / names[0]).string();
			std::string error;
			EXPECT_EQ(readImageSet(partial, &error), nullptr);
			EXPECT_EQ(error, partial + ": an unfinished recording (it ended before its header was written): it cannot be read");
		}
	}
}
