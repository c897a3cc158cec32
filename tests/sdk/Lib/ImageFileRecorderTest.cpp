/*
 * Tests ImageFileRecorder, which writes samples as images arrive and writes the header into room
 * kept for it only when the recording ends. In plain mode, open, append and finish or
 * finishCompact produce a file checked by reading back, against encodeImageSet's bytes, by its
 * disk use, and under a size limit or a full file system. In resumable mode, openResumable writes
 * a ".partial" sibling with a record before each image. recover can then finish that sibling after
 * the process ended at any point, and the tests cover the lock it holds, the inputs recover
 * refuses and finishes that fail.
 */
#include "ImageFileTestSets.h"

#include "support/ActionAfterSync.h"
#include "support/ScratchFileSystem.h"

#include <velquari/Core/RecordingLock.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileRecorder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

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
			// The loop starts after richSet's own images, so longSet(n) adds none when n does not
			// exceed that count. Seed i makes each added image differ.
			for (int i = set.size(); i < images; ++i)
			{
				set.add(randomImage(5122, 33, 17, 1, 2, unsigned(i)));
				set.components(i).add(std::make_unique<Tag>("image " + std::to_string(i), std::vector<double>{1.0 * i}, 1));
			}
			// Time stamps are 0.025 apart over the whole set, richSet's images included.
			for (int i = 0; i < set.size(); ++i)
				set.setTimestamp(i, 0.025 * i);
			return set;
		}

		// Records set in plain mode and stops at the first failing call, whose message is left in
		// error. The cases below vary expectedImages, which sizes the header's room, and expect
		// the same read-back.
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
			// An empty set carries no images, so kind and modality are set to give the fields
			// something to compare.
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
			// Only the recording should be in the folder, so the first entry listed must be it; a
			// leftover sibling could otherwise come first.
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
			// The encoder's bytes are the reference that every compact finish must match exactly,
			// whatever room the recording kept.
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
			// The sizes were asserted equal, so mismatch walks both strings within range and gives
			// the index of the first differing byte.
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
		// There is room for 100000 images but only 5 are written, so most of the room stays
		// unused.
		ASSERT_TRUE(record(set, path.string(), 100000, &error)) << error;
		const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
		ASSERT_NE(read, nullptr) << error;
		expectSameSet(set, *read);

		const std::string bytes = readAll(path);
		std::uint32_t headerLength = 0;
		// Bytes 4 to 7 hold the header length in the machine's byte order, and the header itself
		// starts at byte 8.
		std::memcpy(&headerLength, bytes.data() + 4, 4);
		const std::string header = bytes.substr(8, headerLength);
		const std::size_t rootEnd = header.rfind("</properties>");
		ASSERT_NE(rootEnd, std::string::npos);
		// 13 is the length of "</properties>". The unused room after it must hold only spaces and
		// newlines.
		EXPECT_EQ(header.find_first_not_of(" \n", rootEnd + 13), std::string::npos) << "only white space after the XML";
		std::uint64_t samples = 0;
		for (int i = 0; i < set.size(); ++i)
			samples += set.get(i)->mem().byteSize();
		// The file's size counts the room, so it is many times the size of the samples.
		EXPECT_GT(bytes.size(), 100 * samples) << "room kept for the header";
		struct stat info{};
		ASSERT_EQ(::stat(path.c_str(), &info), 0);
		// st_blocks counts allocated 512-byte units. The bound is twice what was written plus 64
		// KiB, far below the file's size, so the unfilled room must take no blocks.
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
		// The path exists but is no regular file, so open refuses it.
		EXPECT_FALSE(recorder.open(null->string(), 1, &error));
		EXPECT_EQ(error, "a recording is written as it comes and needs a regular file or a new path");
		// symlink_status looks at the node itself, which shows that the refused open left it
		// neither removed nor replaced.
		EXPECT_TRUE(fs::is_character_file(fs::symlink_status(*null)));
	}

	TEST_F(ImageFileRecorderTest, AnAbandonedRecordingLeavesTheOldFileAndNothingElse)
	{
		const fs::path path = scratch.path() / "recording.qxf";
		// This old content must survive each way a recording can end without a finish.
		std::ofstream(path) << "previous";
		const SharedImageSet set = longSet(20);
		for (const bool failedWrite : {false, true})
		{
			SCOPED_TRACE(failedWrite ? "after a failed write" : "dropped");
			{
				std::optional<FileSizeLimit> limit;
				ImageFileRecorder recorder;
				// There is room for 20 images, and one image is appended before either ending.
				ASSERT_TRUE(recorder.open(path.string(), 20));
				ASSERT_TRUE(recorder.append(*set.get(0), 0));
				if (failedWrite)
				{
					// A 16 KiB limit makes the next append fail. The limit is lifted before
					// abandon, so abandon runs without it.
					limit.emplace(16 * 1024);
					EXPECT_FALSE(recorder.append(*set.get(1), 0));
					limit.reset();
					recorder.abandon();
				}
			}
			// Whether the recorder was only dropped or abandoned after a failure, the previous
			// file is untouched and no sibling is left.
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
			// The small file system and the size limit are both 128 KiB, so the same set outgrows
			// each.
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
			// Room is kept for one image only, so the header outgrows that room as more images
			// come.
			ASSERT_TRUE(recorder.open(path.string(), 1, &error)) << error;
			int appended = 0;
			// Appends until the first failure; appended counts the images that were accepted.
			while (appended < set.size() && recorder.append(*set.get(appended), set.timestamp(appended), &error))
				++appended;
			EXPECT_EQ(error, smallDisk ? "write error: No space left on device" : "write error: File too large");
			ASSERT_GT(appended, 0);
			// The failure came after some images were kept and before the set was exhausted.
			ASSERT_LT(appended, set.size());
			EXPECT_TRUE(recorder.stoppedEarly());
			// After a failed write the recorder refuses every later append, even one of an image
			// it took before.
			EXPECT_FALSE(recorder.append(*set.get(0), 0, &error));
			EXPECT_EQ(error, "the recording took no more images after a failed write");

			// Finish runs while the size limit still holds; the limit is lifted only afterwards.
			ASSERT_TRUE(recorder.finish(set, &error)) << error;
			limit.reset();
			// images() reports how many images finish kept, and the read-back must hold exactly
			// that many.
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
			// Only the recording is left in the folder, and it has replaced "previous".
			EXPECT_EQ(sortedNames(folder), std::vector<std::string>{"recording.qxf"});
		}
	}

	TEST_F(ImageFileRecorderTest, AnUnfinishedRecordingIsRecognisedAsOne)
	{
		const fs::path path = scratch.path() / "recording.qxf";
		const SharedImageSet set = longSet(3);
		ImageFileRecorder recorder;
		// Room for three images. The same recorder is looked at before any image is appended and
		// after all three.
		ASSERT_TRUE(recorder.open(path.string(), 3));
		for (const int images : {0, 3})
		{
			for (int i = 0; i < images; ++i)
				ASSERT_TRUE(recorder.append(*set.get(i), 0));
			// What a killed process leaves: the sibling being written.
			const std::vector<std::string> names = sortedNames(scratch.path());
			// The recording is written under another name in the same folder and the final name
			// does not exist yet, so that sibling is the folder's only entry.
			ASSERT_EQ(names.size(), 1u);
			const std::string partial = (scratch.path() / names[0]).string();
			std::string error;
			// Reading the sibling as it stands fails, and the message says what the file is.
			EXPECT_EQ(readImageSet(partial, &error), nullptr);
			EXPECT_EQ(error, partial + ": an unfinished recording (it ended before its header was written): it cannot be read");
		}
	}
}

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		class ResumableRecordingTest : public ImageFileFixture
		{
		protected:
			ScratchFolder scratch{"qxf-resumable"};
			/// The room of a recording is sized for what the file may take: a few MiB here.
			FileSizeLimit limit{16 << 20};
		};

		/// Images of several kinds and sizes with components, each stamped.
		SharedImageSet recordedSet(int images)
		{
			SharedImageSet set = richSet();
			for (int i = set.size(); i < images; ++i)
			{
				// Odd indexes take pixel type 5126 and even ones 5122, and widths grow from 31 +
				// i, so the images differ in both type and size.
				set.add(randomImage(i % 2 ? 5126 : 5122, 31 + i, 9, 2, 1, unsigned(i)));
				set.components(i).add(std::make_unique<Tag>("image " + std::to_string(i), std::vector<double>{0.5 * i}, 1));
			}
			for (int i = 0; i < set.size(); ++i)
				set.setTimestamp(i, 0.04 * i + 1e-9);
			return set;
		}

		/// A resumable recording of the first `count` images of `set`, left as a killed process leaves it.
		std::string leftUnfinished(const SharedImageSet& set, int count, const fs::path& path)
		{
			// The recorder is destroyed on return without a finish. Its records stay in the path's
			// ".partial" sibling, whose name is returned.
			ImageFileRecorder recorder;
			std::string error;
			EXPECT_TRUE(recorder.openResumable(path.string(), set, &error)) << error;
			for (int i = 0; i < count; ++i)
				EXPECT_TRUE(recorder.append(*set.get(i), set.timestamp(i), &error)) << error;
			return path.string() + ".partial";
		}

		void writeBytes(const fs::path& path, const std::string& bytes)
		{
			// The stream truncates first, so the file afterwards holds exactly bytes.
			std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
		}

		std::uint32_t uint32At(const std::string& bytes, std::size_t at)
		{
			// Reads four bytes at position at, in the machine's byte order.
			std::uint32_t value = 0;
			std::memcpy(&value, bytes.data() + at, 4);
			return value;
		}

		// Rounds up to a multiple of 64: 65 gives 128, and 64 stays 64.
		std::uint64_t aligned(std::uint64_t at) { return (at + 63) / 64 * 64; }

		/// Where each image's record and samples lie in an unfinished recording, walked as the
		/// format describes it: the room's size in bytes 4-7, a set record there, then each
		/// image's record followed by its samples at the next multiple of 64.
		struct Place
		{
			// Offset of the image's record, where "QXFr" stands.
			std::uint64_t record = 0;
			// Offset of the image's first sample byte.
			std::uint64_t samples = 0;
			// Offset one past the image's last sample byte.
			std::uint64_t end = 0;
		};
		std::vector<Place> placesOf(const std::string& bytes, const SharedImageSet& set, int count)
		{
			std::vector<Place> places;
			const std::uint64_t room = uint32At(bytes, 4);
			EXPECT_EQ(bytes.substr(room, 4), "QXFs");
			// A record is four magic bytes, a four-byte length and its body. For example, room
			// 4096 and a 300-byte set record put the first image record at aligned(4096 + 8 + 300)
			// = 4416.
			std::uint64_t at = aligned(room + 8 + uint32At(bytes, room + 4));
			for (int i = 0; i < count; ++i)
			{
				EXPECT_EQ(bytes.substr(at, 4), "QXFr") << i;
				Place place;
				place.record = at;
				place.samples = aligned(at + 8 + uint32At(bytes, at + 4));
				place.end = place.samples + set.get(i)->mem().byteSize();
				places.push_back(place);
				// The next record starts where these samples end, rounded up to 64.
				at = aligned(place.end);
			}
			return places;
		}

		/// `read` holds the first `count` images of `set`, with their time stamps, and its fields.
		void expectFirstImages(const SharedImageSet& set, const SharedImageSet& read, int count)
		{
			// The set's fields are compared one by one, since a cut recording may hold fewer
			// images than set.
			EXPECT_EQ(read.kind(), set.kind());
			EXPECT_EQ(read.name(), set.name());
			EXPECT_EQ(read.properties(), set.properties());
			EXPECT_TRUE(read.components() == set.components());
			ASSERT_EQ(read.size(), count);
			for (int i = 0; i < count; ++i)
			{
				EXPECT_TRUE(read.get(i)->mem() == set.get(i)->mem()) << "image " << i;
				EXPECT_TRUE(read.components(i) == set.components(i)) << "image " << i;
				EXPECT_DOUBLE_EQ(read.timestamp(i), set.timestamp(i)) << "image " << i;
			}
		}

		/// Fills the file system of `folder` to the last byte with a file of its own.
		void fillUp(const fs::path& filler)
		{
			std::ofstream out(filler, std::ios::binary);
			const std::string block(4096, 'x');
			// Writes 4 KiB blocks for as long as both the write and the flush succeed.
			while (out.write(block.data(), std::streamsize(block.size())) && out.flush())
			{
			}
			// The failed stream is closed and the file reopened for appending, so single bytes
			// then fill what the last block could not.
			out.close();
			std::ofstream tail(filler, std::ios::binary | std::ios::app);
			while (tail.put('x') && tail.flush())
			{
			}
		}
	}

	TEST_F(ImageFileRecorderTest, ImagesWithoutSamplesAtTheEndAreKept)
	{
		// The data section ends where the last image would start: past the samples written.
		struct Case
		{
			const char* name;
			std::vector<bool> empty;
		};
		const std::vector<Case> cases = {{"last empty", {false, false, true}},
		                                 {"last two empty", {false, true, true}},
		                                 {"only empty", {true}},
		                                 {"empty between", {false, true, false}}};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			SharedImageSet set;
			set.setKind(2);
			set.setModality(4);
			for (std::size_t i = 0; i < c.empty.size(); ++i)
				set.add(randomImage(5122, c.empty[i] ? 0 : 13, 7, 1, 1, unsigned(i)));
			std::string expected;
			ASSERT_TRUE(encodeImageSet(set, expected));
			const fs::path path = scratch.path() / "recording.qxf";
			for (const bool compact : {true, false})
			{
				SCOPED_TRACE(compact ? "compact" : "in place");
				ImageFileRecorder recorder;
				std::string error;
				// Room for one image in both modes, so the header outgrows its room here too.
				ASSERT_TRUE(recorder.open(path.string(), 1, &error)) << error;
				for (int i = 0; i < set.size(); ++i)
					ASSERT_TRUE(recorder.append(*set.get(i), 0, &error)) << error;
				ASSERT_TRUE(compact ? recorder.finishCompact(set, &error) : recorder.finish(set, &error)) << error;
				if (compact)
				{
					// The compact finish must reproduce the encoder's bytes; the in-place finish
					// is checked only by reading back.
					EXPECT_TRUE(readAll(path) == expected) << "the writer's bytes";
				}
				const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
				ASSERT_NE(read, nullptr) << error;
				expectSameSet(set, *read);
			}
		}
	}

	TEST_F(ResumableRecordingTest, AFinishedRecordingReadsBackAndPassesOverItsRecords)
	{
		const SharedImageSet set = recordedSet(6);
		const fs::path path = scratch.path() / "recording.qxf";
		ImageFileRecorder recorder;
		std::string error;
		ASSERT_TRUE(recorder.openResumable(path.string(), set, &error)) << error;
		for (int i = 0; i < set.size(); ++i)
			ASSERT_TRUE(recorder.append(*set.get(i), set.timestamp(i), &error)) << error;
		ASSERT_TRUE(recorder.finish(set, &error)) << error;
		const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
		ASSERT_NE(read, nullptr) << error;
		expectFirstImages(set, *read, set.size());
		// Finish removes the ".partial" sibling, so only the recording is left.
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"recording.qxf"});
	}

	TEST_F(ResumableRecordingTest, RecoverFinishesWhatAProcessEndedAtAnyPointLeft)
	{
		constexpr int kImages = 5;
		const SharedImageSet set = recordedSet(kImages);
		// The partial holding all five images is read into memory and then removed, so every cut
		// below starts from the same bytes.
		const std::string partial = leftUnfinished(set, kImages, scratch.path() / "left.qxf");
		const std::string left = readAll(partial);
		fs::remove(partial);
		const std::vector<Place> places = placesOf(left, set, kImages);
		// The unfinished file ends exactly at the last image's samples, with no padding after
		// them.
		ASSERT_EQ(places.back().end, left.size());

		// The file its own finish makes, to compare with.
		const fs::path whole = scratch.path() / "whole.qxf";
		{
			ImageFileRecorder recorder;
			std::string error;
			ASSERT_TRUE(recorder.openResumable(whole.string(), set, &error)) << error;
			for (int i = 0; i < kImages; ++i)
				ASSERT_TRUE(recorder.append(*set.get(i), set.timestamp(i), &error)) << error;
			ASSERT_TRUE(recorder.finish(set, &error)) << error;
		}
		const std::string finished = readAll(whole);

		// The process ended while it appended: in a record, right after it, in the samples, right after them.
		struct Cut
		{
			std::uint64_t at;
			int images;
		};
		std::vector<Cut> cuts;
		for (int i = 0; i < kImages; ++i)
		{
			// Four cuts per image: 5 bytes into its record, at its first sample, one byte short of
			// its end, and at its end. Only the last of these keeps image i, which gives i + 1
			// images.
			cuts.push_back({places[i].record + 5, i});
			cuts.push_back({places[i].samples, i});
			cuts.push_back({places[i].end - 1, i});
			cuts.push_back({places[i].end, i + 1});
		}
		const fs::path unfinished = scratch.path() / "cut.qxf.partial";
		const fs::path recovered = scratch.path() / "cut.qxf";
		for (const Cut& cut : cuts)
		{
			SCOPED_TRACE(::testing::Message() << "cut at " << cut.at << " of " << left.size());
			writeBytes(unfinished, left.substr(0, cut.at));
			ImageFileRecorder recorder;
			std::uint64_t images = 0;
			std::string error;
			// A cut anywhere within the first image keeps no image, so recover refuses and changes
			// nothing.
			if (cut.images == 0)
			{
				EXPECT_FALSE(recorder.recover(unfinished.string(), recovered.string(), &images, &error));
				EXPECT_EQ(error, "it holds no frame: it ended before its first was written");
				EXPECT_EQ(readAll(unfinished), left.substr(0, cut.at)) << "left as it was";
				EXPECT_FALSE(fs::exists(recovered));
				continue;
			}
			ASSERT_TRUE(recorder.recover(unfinished.string(), recovered.string(), &images, &error)) << error;
			EXPECT_EQ(images, std::uint64_t(cut.images));
			// A successful recover consumes the unfinished file.
			EXPECT_FALSE(fs::exists(unfinished));
			const std::unique_ptr<SharedImageSet> read = readImageSet(recovered.string(), &error);
			ASSERT_NE(read, nullptr) << error;
			expectFirstImages(set, *read, cut.images);
			// A cut after every image must give exactly the bytes that a finish gives.
			if (cut.images == kImages)
			{
				EXPECT_TRUE(readAll(recovered) == finished) << "the bytes its own finish makes";
			}
			fs::remove(recovered);
		}

		// The process ended while it finished: the header written in part or whole, or the
		// prefix too (the file was complete but not in place).
		const std::uint32_t headerLength = uint32At(finished, 4);
		struct Finish
		{
			std::uint64_t headerBytes;
			bool prefix;
		};
		const std::vector<Finish> finishes = {
		    {1, false}, {100, false}, {headerLength / 2, false}, {headerLength, false}, {headerLength, true}};
		int interrupted = 0;
		for (const Finish& finish : finishes)
		{
			SCOPED_TRACE(::testing::Message() << finish.headerBytes << " header bytes" << (finish.prefix ? " and the prefix" : ""));
			std::string bytes = left;
			// The finished header is copied over the room at byte 8, as a finish writes it: 1
			// byte, 100 bytes, half or all of it. Bytes 0 to 7 keep the unfinished prefix.
			bytes.replace(8, finish.headerBytes, finished, 8, finish.headerBytes);
			// The last case also has the finished prefix, so the file is complete but still under
			// its partial name.
			if (finish.prefix)
				bytes.replace(0, 8, finished, 0, 8);
			writeBytes(unfinished, bytes);
			ImageFileRecorder recorder;
			std::uint64_t images = 0;
			std::string error;
			ASSERT_TRUE(recorder.recover(unfinished.string(), recovered.string(), &images, &error)) << error;
			EXPECT_EQ(images, std::uint64_t(kImages));
			EXPECT_TRUE(readAll(recovered) == finished) << "the bytes its own finish makes";
			fs::remove(recovered);
			++interrupted;
		}
		EXPECT_EQ(interrupted, 5);
	}

	TEST_F(ResumableRecordingTest, ARecordingHoldsItsFileLockedUntilItIsInPlace)
	{
		const SharedImageSet set = recordedSet(2);
		const fs::path path = scratch.path() / "recording.qxf";
		const std::string partial = path.string() + ".partial";
		const fs::path elsewhere = scratch.path() / "elsewhere.qxf";
		// Opens file read-only and returns the process that recordingProcess reports for it, or
		// none.
		const auto holder = [](const std::string& file) {
			const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
			EXPECT_GE(fd, 0) << file;
			const std::optional<long> process = recordingProcess(fd);
			::close(fd);
			return process;
		};
		ImageFileRecorder recorder;
		std::string error;
		ASSERT_TRUE(recorder.openResumable(path.string(), set, &error)) << error;
		// Before its first image, and after each.
		for (int i = 0; i <= set.size(); ++i)
		{
			SCOPED_TRACE(::testing::Message() << i << " images appended");
			// The partial is held by this process before the first image and after every one.
			EXPECT_EQ(holder(partial), std::optional<long>(::getpid()));
			ImageFileRecorder other;
			// Another recorder's recover refuses the partial while it is held, names this process
			// and makes no output.
			EXPECT_FALSE(other.recover(partial, elsewhere.string(), nullptr, &error));
			EXPECT_EQ(error, "it is being recorded by process " + std::to_string(::getpid()));
			if (i < set.size())
			{
				ASSERT_TRUE(recorder.append(*set.get(i), set.timestamp(i), &error)) << error;
			}
		}
		// Until the file is in place: a finished file under the recording's name is no recording left.
		std::optional<long> whileMoved;
		bool finished = false;
		{
			// The last sync is the commit's, once the file is complete and just before it moves.
			const ActionAfterSync look([&] { whileMoved = holder(partial); });
			// Each sync overwrites whileMoved, so it ends up holding what the holder saw at the
			// last sync.
			finished = recorder.finish(set, &error);
		}
		ASSERT_TRUE(finished) << error;
		EXPECT_EQ(whileMoved, std::optional<long>(::getpid()));
		// Once the file is in place under its final name, no recording process holds it.
		EXPECT_EQ(holder(path.string()), std::nullopt);
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"recording.qxf"});
	}

	TEST_F(ResumableRecordingTest, RecoverNeverReplacesAFileAndLeavesWhatItCannotFinish)
	{
		const SharedImageSet set = recordedSet(3);
		const fs::path path = scratch.path() / "recording.qxf";
		const std::string partial = leftUnfinished(set, 3, path);
		const std::string left = readAll(partial);
		// The final name already exists, so recover must refuse rather than replace it.
		std::ofstream(path) << "previous";
		ImageFileRecorder recorder;
		std::string error;
		EXPECT_FALSE(recorder.recover(partial, path.string(), nullptr, &error));
		EXPECT_EQ(error, "\"" + path.string() + "\" exists, and nothing is replaced");
		EXPECT_EQ(readAll(path), "previous");
		EXPECT_TRUE(readAll(partial) == left);

		const fs::path text = scratch.path() / "text.partial";
		writeBytes(text, "QXF1 is not what this is");
		EXPECT_FALSE(recorder.recover(text.string(), (scratch.path() / "text").string(), nullptr, &error));
		// rfind at position 0 checks that error starts with this prefix; the rest of the message
		// is the reader's own.
		EXPECT_EQ(error.rfind("it is finished but cannot be read: " + text.string() + ": ", 0), 0u) << error;
		EXPECT_EQ(readAll(text), "QXF1 is not what this is");
		// As a recording left by a process that kept no records (before they were written, or run's).
		writeBytes(text, std::string("QXF~\0\0\0\0", 8) + std::string(4096, '\0'));
		// Bytes 4 to 7, where an unfinished recording keeps its room's size, are zero here.
		EXPECT_FALSE(recorder.recover(text.string(), (scratch.path() / "text").string(), nullptr, &error));
		EXPECT_EQ(error, "it holds no record of its images (it was not written to be finished later)");
		writeBytes(text, "PK\x03\x04 whatever this is");
		// With a magic recover does not know, the file is left as it was.
		EXPECT_FALSE(recorder.recover(text.string(), (scratch.path() / "text").string(), nullptr, &error));
		EXPECT_EQ(error, "it is no unfinished recording: wrong magic");
		EXPECT_EQ(readAll(text), "PK\x03\x04 whatever this is");
		// Every refused input keeps its name, and nothing new appears in the folder.
		EXPECT_EQ(sortedNames(scratch.path()),
		          (std::vector<std::string>{"recording.qxf", "recording.qxf.partial", "text.partial"}));
	}

	TEST_F(ResumableRecordingTest, RecoverMovesAFinishedFileOnlyUnderTheNameOfARecordingBeingWritten)
	{
		const SharedImageSet set = recordedSet(3);
		std::string error;
		ASSERT_TRUE(record(set, (scratch.path() / "made.qxf").string(), 3, &error)) << error;
		const std::string finished = readAll(scratch.path() / "made.qxf");
		// finishedFileMessage is what recover gives for a finished file it will not move.
		const std::string refused = ImageFileRecorder::finishedFileMessage;
		struct Case
		{
			const char* input;
			const char* output;
			/// Empty: the file is put at `output`.
			std::string error;
		};
		// In these cases only inputs named like "scan.qxf.partial" or "scan.qxf.partial-4242-3"
		// are moved, to any output name. Inputs named "scan.partial-7", ".partial" or
		// "scan.partial.qxf" are refused.
		const std::vector<Case> cases = {
		    // Someone's image file, to a new name or to its own (the finished file is the reason given).
		    {"scan.qxf", "other.qxf", refused},
		    {"scan.qxf", "scan.qxf", refused},
		    {"scan.partial.qxf", "scan.qxf", refused},
		    {".partial", "scan.qxf", refused},
		    {"scan.partial-7", "scan", refused},
		    // A recording whose finish ended before its move, under either name a recording is written under.
		    {"scan.qxf.partial", "scan.qxf", ""},
		    {"scan.qxf.partial", "other.qxf", ""},
		    {"scan.qxf.partial-4242-3", "scan.qxf", ""},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::string(c.input) + " to " + c.output);
			const fs::path folder = scratch.path() / "case";
			fs::remove_all(folder);
			fs::create_directory(folder);
			const fs::path input = folder / c.input;
			const fs::path output = folder / c.output;
			writeBytes(input, finished);
			// The inode taken before the call shows afterwards whether the file was moved or
			// copied.
			struct stat before{};
			ASSERT_EQ(::stat(input.c_str(), &before), 0);
			ImageFileRecorder recorder;
			std::uint64_t images = 0;
			error.clear();
			const bool recovered = recorder.recover(input.string(), output.string(), &images, &error);
			if (!c.error.empty())
			{
				EXPECT_FALSE(recovered);
				EXPECT_EQ(error, c.error);
				struct stat after{};
				ASSERT_EQ(::stat(input.c_str(), &after), 0) << "the file keeps its name";
				EXPECT_EQ(after.st_ino, before.st_ino);
				EXPECT_TRUE(readAll(input) == finished);
				// The folder holds the input alone; no output was made.
				EXPECT_EQ(sortedNames(folder), std::vector<std::string>{c.input});
				continue;
			}
			ASSERT_TRUE(recovered) << error;
			EXPECT_EQ(images, 3u);
			struct stat after{};
			ASSERT_EQ(::stat(output.c_str(), &after), 0);
			// A rename keeps the inode, while a copy would get a new one.
			EXPECT_EQ(after.st_ino, before.st_ino) << "moved, not copied";
			EXPECT_TRUE(readAll(output) == finished);
			EXPECT_EQ(sortedNames(folder), std::vector<std::string>{c.output});
		}
	}

	TEST_F(ResumableRecordingTest, RecoverNamesAnInputThatIsNoFileBeforeTheOutput)
	{
		const SharedImageSet set = recordedSet(2);
		const fs::path path = scratch.path() / "recording.qxf";
		const std::string partial = leftUnfinished(set, 2, path);
		ImageFileRecorder recorder;
		std::string error;
		// The first recover consumes the partial, so the first case below finds it gone.
		ASSERT_TRUE(recorder.recover(partial, path.string(), nullptr, &error)) << error;
		const std::string finished = readAll(path);
		fs::create_directory(scratch.path() / "folder.partial");
		// A symbolic link to the finished recording; recover refuses to follow it.
		fs::create_symlink(path, scratch.path() / "link.partial");
		ASSERT_EQ(::mkfifo((scratch.path() / "fifo.partial").c_str(), 0600), 0);
		struct Case
		{
			std::string input;
			std::string error;
		};
		// Recovered once already, or never a file: the input is the reason, whatever the output is.
		const std::vector<Case> cases = {
		    {partial, "it does not exist"},
		    {(scratch.path() / "folder.partial").string(), "cannot open it: Is a directory"},
		    {(scratch.path() / "fifo.partial").string(), "it is no regular file"},
		    {(scratch.path() / "link.partial").string(), "cannot open it: Too many levels of symbolic links"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.input);
			// The output exists in every case, yet the error names the input, which is checked
			// first.
			EXPECT_FALSE(recorder.recover(c.input, path.string(), nullptr, &error));
			EXPECT_EQ(error, c.error);
		}
		EXPECT_TRUE(readAll(path) == finished);
		// Nothing was made or removed, and the recording is unchanged.
		EXPECT_EQ(sortedNames(scratch.path()),
		          (std::vector<std::string>{"fifo.partial", "folder.partial", "link.partial", "recording.qxf"}));
	}

	TEST_F(ResumableRecordingTest, AFinishThatFailsLeavesTheRecordingToBeFinishedLater)
	{
		const SharedImageSet set = recordedSet(4);
		const fs::path path = scratch.path() / "recording.qxf";
		ImageFileRecorder recorder;
		std::string error;
		ASSERT_TRUE(recorder.openResumable(path.string(), set, &error)) << error;
		for (int i = 0; i < set.size(); ++i)
			ASSERT_TRUE(recorder.append(*set.get(i), set.timestamp(i), &error)) << error;
		// What the path is changed meanwhile: the finished file cannot go there.
		fs::create_directory(path);
		// A folder now stands at the final name, so the finished file cannot be moved there.
		EXPECT_FALSE(recorder.finish(set, &error));
		EXPECT_EQ(error, "the path changed while the file was written; it is left as it is");
		// keptPartial names the sibling left behind and keptImages says how many images it holds,
		// ready for a later recover.
		EXPECT_EQ(recorder.keptPartial(), path.string() + ".partial");
		EXPECT_EQ(recorder.keptImages(), 4u);
		ASSERT_TRUE(fs::is_regular_file(recorder.keptPartial()));
		// With the folder gone, a new recorder can finish the kept partial at the same path.
		fs::remove(path);

		ImageFileRecorder later;
		std::uint64_t images = 0;
		ASSERT_TRUE(later.recover(recorder.keptPartial(), path.string(), &images, &error)) << error;
		EXPECT_EQ(images, 4u);
		const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
		ASSERT_NE(read, nullptr) << error;
		expectFirstImages(set, *read, 4);
		EXPECT_EQ(sortedNames(scratch.path()), std::vector<std::string>{"recording.qxf"});
	}

	TEST_F(ResumableRecordingTest, AFullDiskOrSizeLimitDuringTheFinishLosesNoImage)
	{
		// 400 images are more than 256 KiB can hold, so appending always ends in a failure.
		const SharedImageSet set = recordedSet(400);
		for (const bool smallDisk : {false, true})
		{
			SCOPED_TRACE(smallDisk ? "full disk" : "file size limit");
			const std::optional<SmallFileSystem> small =
			    smallDisk ? SmallFileSystem::mount(scratch.path() / "small", 256 * 1024) : std::nullopt;
			if (smallDisk && !small)
				GTEST_SKIP() << "no small file system can be mounted here (not root?)";
			const fs::path folder = smallDisk ? small->path() : scratch.path() / "limited";
			fs::create_directories(folder);
			const fs::path path = folder / "recording.qxf";
			std::optional<FileSizeLimit> limit;
			if (!smallDisk)
				limit.emplace(256 * 1024);
			ImageFileRecorder recorder;
			std::string error;
			ASSERT_TRUE(recorder.openResumable(path.string(), set, &error)) << error;
			int appended = 0;
			while (appended < set.size() && recorder.append(*set.get(appended), set.timestamp(appended), &error))
				++appended;
			EXPECT_EQ(error, smallDisk ? "write error: No space left on device" : "write error: File too large");
			ASSERT_GT(appended, 0);
			ASSERT_LT(appended, set.size());
			// Not a byte left for anything else.
			if (smallDisk)
				fillUp(folder / "filler");
			// Finish must succeed even with no free byte left on the small disk.
			ASSERT_TRUE(recorder.finish(set, &error)) << error;
			// The size limit stays in force through finish and is lifted before reading back.
			limit.reset();
			EXPECT_EQ(recorder.images(), std::uint64_t(appended)) << "every image appended is kept";
			const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
			ASSERT_NE(read, nullptr) << error;
			expectFirstImages(set, *read, appended);
		}
	}

	TEST_F(ResumableRecordingTest, ADiskWithoutRoomForTheHeaderLeavesARecordingToFinishOnceItHasRoom)
	{
		const std::optional<SmallFileSystem> small = SmallFileSystem::mount(scratch.path() / "small", 512 * 1024);
		if (!small)
			GTEST_SKIP() << "no small file system can be mounted here (not root?)";
		const SharedImageSet set = recordedSet(8);
		const fs::path path = small->path() / "recording.qxf";
		const std::string partial = leftUnfinished(set, 8, path);
		// As on a file system that cannot take disk blocks ahead: the header's room holds none.
		{
			const int fd = ::open(partial.c_str(), O_RDWR);
			ASSERT_GE(fd, 0);
			// Punches a hole from byte 4096 to the end of the room, whose size bytes 4 to 7 hold,
			// and keeps the file's size. Filling the disk afterwards leaves no block for the
			// header.
			ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, uint32At(readAll(partial), 4) - 4096), 0);
			::close(fd);
		}
		fillUp(small->path() / "filler");
		ImageFileRecorder recorder;
		std::string error;
		EXPECT_FALSE(recorder.recover(partial, path.string(), nullptr, &error));
		// Recover fails for lack of space and makes no output file.
		EXPECT_EQ(error, "write error: No space left on device");
		EXPECT_FALSE(fs::exists(path));
		// Once the disk has room, the same file is finished.
		fs::remove(small->path() / "filler");
		std::uint64_t images = 0;
		// The same partial, still in place after the failure, is recovered once the filler is
		// gone.
		ASSERT_TRUE(recorder.recover(partial, path.string(), &images, &error)) << error;
		EXPECT_EQ(images, 8u);
		const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
		ASSERT_NE(read, nullptr) << error;
		expectFirstImages(set, *read, 8);
	}

	TEST_F(ResumableRecordingTest, ARoomThatFillsEndsTheRecordingAndKeepsItsImages)
	{
		// The room is sized from the first image and what the file may take; far smaller images
		// after it fill the room before the file's limit.
		SharedImageSet set = recordedSet(1);
		set.clearImages();
		// One 256 x 256 image comes first; 2999 images of 1 x 1, each with a long tag, follow it.
		set.add(randomImage(5122, 256, 256, 1, 1, 7));
		for (int i = 1; i < 3000; ++i)
		{
			set.add(randomImage(5121, 1, 1, 1, 1, unsigned(i)));
			set.components(i).add(std::make_unique<Tag>("a tag long enough to fill the header's room soon", std::vector<double>{1.0 * i}, 1));
		}
		const fs::path path = scratch.path() / "recording.qxf";
		// A 1 MiB limit on what the file may take, held until after finish.
		std::optional<FileSizeLimit> limit(std::in_place, 1 << 20);
		ImageFileRecorder recorder;
		std::string error;
		ASSERT_TRUE(recorder.openResumable(path.string(), set, &error)) << error;
		int appended = 0;
		while (appended < set.size() && recorder.append(*set.get(appended), set.timestamp(appended), &error))
			++appended;
		ASSERT_LT(appended, set.size());
		// The error starts with the room message and gives the room's size in bytes, so the file
		// limit is not what stopped the recording.
		EXPECT_TRUE(error.rfind("the room kept for the header (", 0) == 0 && error.find(" bytes) is full") != std::string::npos) << error;
		EXPECT_TRUE(recorder.stoppedEarly());
		// Finish keeps every image appended before the room filled.
		ASSERT_TRUE(recorder.finish(set, &error)) << error;
		limit.reset();
		const std::unique_ptr<SharedImageSet> read = readImageSet(path.string(), &error);
		ASSERT_NE(read, nullptr) << error;
		expectFirstImages(set, *read, appended);
	}
}
