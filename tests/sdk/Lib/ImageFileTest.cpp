/*
 * Tests the QXF image-set format end to end. Sets built by the shared fixtures are encoded and
 * decoded, then compared with expectSameSet for every field, every pixel type and images with no
 * samples. The byte layout is also parsed by hand. Other tests check that unknown or failing
 * components are skipped with warnings on read but fail the write, and that a failed write leaves
 * both the output string and any existing file as they were. ImageFileOnDisk gives each disk test
 * its own temporary folder, so file paths never collide between tests.
 */
#include "ImageFileTestSets.h"

#include "support/LogCapture.h"

#include <velquari/Lib/ImageFile.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		/// A fresh folder per test, removed afterwards.
		class ImageFileOnDisk : public ImageFileFixture
		{
		protected:
			// Base setup runs first. The folder name joins the process id and the test name, so
			// concurrent test processes and different tests get separate folders. remove_all
			// before creating clears anything left by an earlier run with the same name.
			void SetUp() override
			{
				ImageFileFixture::SetUp();
				folder = fs::temp_directory_path() /
				         ("qxf-test-" + std::to_string(::getpid()) + "-" +
				          ::testing::UnitTest::GetInstance()->current_test_info()->name());
				fs::remove_all(folder);
				fs::create_directories(folder);
			}
			// Teardown runs in the reverse order of SetUp: the folder is deleted before the base
			// fixture is torn down.
			void TearDown() override
			{
				fs::remove_all(folder);
				ImageFileFixture::TearDown();
			}
			fs::path folder;
		};

		// Reads the 4 bytes that follow the 4-byte magic, in host byte order. The caller must pass
		// at least 8 bytes.
		std::uint32_t headerLength(const std::string& bytes)
		{
			std::uint32_t length = 0;
			std::memcpy(&length, bytes.data() + 4, 4);
			return length;
		}

		// A failed encode records a non-fatal failure and still returns the bytes, so the calling
		// test goes on, and decoding then reports its own error.
		std::string encode(const SharedImageSet& set)
		{
			std::string bytes, error;
			EXPECT_TRUE(encodeImageSet(set, bytes, &error)) << error;
			return bytes;
		}

		// Reads the whole file as binary. A file that cannot be opened yields an empty string.
		std::string readFile(const fs::path& path)
		{
			std::ifstream stream(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(stream), {});
		}
	}

	using ImageFileTest = ImageFileFixture;

	TEST_F(ImageFileTest, RoundTripsEveryField)
	{
		const SharedImageSet set = richSet();
		std::string error;
		const auto read = decodeImageSet(encode(set), &error);
		ASSERT_NE(read, nullptr) << error;
		expectSameSet(set, *read);
	}

	TEST_F(ImageFileTest, RoundTripsEveryPixelType)
	{
		// Covers 27 combinations: nine pixel types times three channel counts. The seed is derived
		// from both values.
		for (int pixelType : {5120, 5121, 5122, 5123, 5124, 5125, 5126, 5130, 5131})
			for (int channels : {1, 2, 3})
			{
				SharedImageSet set;
				set.add(randomImage(pixelType, 5, 3, 2, channels, unsigned(pixelType + channels)));
				std::string error;
				const auto read = decodeImageSet(encode(set), &error);
				ASSERT_NE(read, nullptr) << pixelType << ": " << error;
				expectSameSet(set, *read);
			}
	}

	TEST_F(ImageFileTest, RoundTripsEmptySetsAndEmptyImages)
	{
		SharedImageSet empty;
		std::string error;
		auto read = decodeImageSet(encode(empty), &error);
		ASSERT_NE(read, nullptr) << error;
		expectSameSet(empty, *read);

		// Images without samples, before, between and after others.
		SharedImageSet set;
		// Each empty image has a zero in a different size argument, and the empty images sit
		// first, in the middle and last.
		set.add(randomImage(5126, 0, 4, 1, 1, 1));
		set.add(randomImage(5122, 3, 3, 1, 1, 2));
		set.add(randomImage(5121, 2, 0, 5, 2, 3));
		set.add(randomImage(5122, 3, 1, 1, 1, 4));
		set.add(randomImage(5130, 4, 4, 0, 1, 5));
		read = decodeImageSet(encode(set), &error);
		ASSERT_NE(read, nullptr) << error;
		expectSameSet(set, *read);
	}

	TEST_F(ImageFileTest, LayoutIsTheDocumentedOne)
	{
		// Parsed here by hand: magic, header length, XML header, samples at 64-byte aligned offsets.
		const SharedImageSet set = richSet();
		const std::string bytes = encode(set);
		ASSERT_EQ(bytes.compare(0, 4, "QXF1"), 0);
		const std::uint32_t length = headerLength(bytes);
		const auto header = Properties::fromXml(bytes.substr(8, length));
		ASSERT_NE(header, nullptr);
		// The sample area begins at the first multiple of 64 after the header. For example, with
		// length 100: 8 + 100 = 108, then (108 + 63) / 64 * 64 = 128.
		const std::size_t dataStart = (8 + length + 63) / 64 * 64;
		int kind = 0, modality = 0, version = 0;
		EXPECT_TRUE(header->param("version", version) && version == 1);
		EXPECT_TRUE(header->param("kind", kind) && kind == 2);
		EXPECT_TRUE(header->param("modality", modality) && modality == 4);
		ASSERT_NE(header->subProperties("components"), nullptr);
		EXPECT_EQ(header->subProperties("components")->subPropertiesAll("ImageFileTest.Tag").size(), 2u);

		const auto images = header->subPropertiesAll("image");
		ASSERT_EQ(int(images.size()), set.size());
		// Holds the end of the previous image relative to dataStart. Offsets must never go back or
		// overlap, but padding gaps between images are allowed.
		std::size_t previousEnd = 0;
		for (int i = 0; i < set.size(); ++i)
		{
			const MemImage& mem = set.get(i)->mem();
			const ImageDescriptor& d = mem.descriptor();
			int pixelType = 0, channels = 0, width = 0, height = 0, slices = 0;
			Eigen::Vector3d spacing;
			ASSERT_TRUE(images[i]->param("pixelType", pixelType) && images[i]->param("channels", channels) &&
			            images[i]->param("width", width) && images[i]->param("height", height) &&
			            images[i]->param("slices", slices) && images[i]->param("spacing", spacing));
			EXPECT_EQ(ImageDescriptor(pixelType, width, height, slices, channels).isCompatible(d), true);
			EXPECT_EQ(spacing, d.spacing);
			// stoull throws on text that is not a number, which also fails the test.
			const std::size_t offset = std::stoull(*images[i]->paramText("offset"));
			const std::size_t bytesOfImage = std::stoull(*images[i]->paramText("length"));
			EXPECT_EQ((dataStart + offset) % 64, 0u);
			EXPECT_GE(offset, previousEnd);
			ASSERT_EQ(bytesOfImage, mem.byteSize());
			ASSERT_LE(dataStart + offset + bytesOfImage, bytes.size());
			EXPECT_EQ(std::memcmp(bytes.data() + dataStart + offset, mem.data(), bytesOfImage), 0) << "image " << i;
			previousEnd = offset + bytesOfImage;
		}
		// The file ends exactly at the last image's samples, so there is no trailing padding.
		EXPECT_EQ(bytes.size(), dataStart + previousEnd);
	}

	TEST_F(ImageFileTest, UnknownAndBrokenComponentsAreSkippedWithAWarning)
	{
		SharedImageSet set = richSet();
		set.components().add(std::make_unique<Unregistered>());
		// components() belongs to the set and components(n) to image n, as the expected warnings
		// show. The Tag added after the broken component checks that skipping one component does
		// not drop the ones that follow it.
		set.components(1).add(std::make_unique<BrokenOnLoad>());
		set.components(1).add(std::make_unique<Tag>("after the broken one"));
		const std::string bytes = encode(set);

		LogCapture log;
		std::string error;
		const auto read = decodeImageSet(bytes, &error);
		ASSERT_NE(read, nullptr) << error;
		EXPECT_TRUE(log.contains(Log::Warning, "ImageFile",
		                         "Skipped data component \"ImageFileTest.Unregistered\" of the set: unknown id"));
		EXPECT_TRUE(log.contains(Log::Warning, "ImageFile",
		                         "Skipped data component \"ImageFileTest.BrokenOnLoad\" of image 1: cannot configure"));
		// Exactly two warnings are allowed, so the other components must load without any warning.
		EXPECT_EQ(log.count(Log::Warning), 2);

		SharedImageSet expected = richSet();
		expected.components(1).add(std::make_unique<Tag>("after the broken one"));
		expectSameSet(expected, *read);
	}

	TEST_F(ImageFileTest, ComponentThatCannotBeSavedFailsTheWrite)
	{
		SharedImageSet set = richSet();
		set.components(2).add(std::make_unique<Unsavable>());
		// bytes is filled beforehand to prove that a failed encode does not touch the output.
		std::string bytes = "unchanged", error;
		EXPECT_FALSE(encodeImageSet(set, bytes, &error));
		EXPECT_EQ(error, "data component \"ImageFileTest.Unsavable\" could not be saved: no way");
		EXPECT_EQ(bytes, "unchanged");
	}

	TEST_F(ImageFileOnDisk, WritesAndReadsFiles)
	{
		const std::string path = (folder / "set.qxf").string();
		const SharedImageSet set = richSet();
		std::string error;
		ASSERT_TRUE(writeImageSet(set, path, &error)) << error;
		// The file contents must match the in-memory encoding byte for byte. No ".partial" side
		// file may remain after a successful write.
		EXPECT_EQ(readFile(path), encode(set));
		const auto read = readImageSet(path, &error);
		ASSERT_NE(read, nullptr) << error;
		expectSameSet(set, *read);
		EXPECT_FALSE(fs::exists(path + ".partial"));
	}

	TEST_F(ImageFileOnDisk, FailedWriteLeavesTheExistingFile)
	{
		const std::string path = (folder / "set.qxf").string();
		const SharedImageSet original = richSet();
		std::string error;
		ASSERT_TRUE(writeImageSet(original, path, &error)) << error;

		SharedImageSet broken = richSet();
		broken.components().add(std::make_unique<Unsavable>());
		EXPECT_FALSE(writeImageSet(broken, path, &error));
		// File functions prefix their error with the path. After a failed write, the previous file
		// must still decode to the original set.
		EXPECT_EQ(error, path + ": data component \"ImageFileTest.Unsavable\" could not be saved: no way");
		EXPECT_FALSE(fs::exists(path + ".partial"));
		const auto read = readImageSet(path, &error);
		ASSERT_NE(read, nullptr) << error;
		expectSameSet(original, *read);

		// A successful write replaces it.
		SharedImageSet replacement;
		// A set that is empty apart from its kind is enough to show that the file was overwritten.
		replacement.setKind(7);
		ASSERT_TRUE(writeImageSet(replacement, path, &error)) << error;
		EXPECT_EQ(readImageSet(path, &error)->kind(), 7);
	}

	TEST_F(ImageFileOnDisk, ReportsFilesThatCannotBeOpened)
	{
		const std::string missing = (folder / "missing.qxf").string();
		std::string error;
		EXPECT_EQ(readImageSet(missing, &error), nullptr);
		EXPECT_EQ(error, missing + ": cannot open for reading: No such file or directory");

		const std::string unwritable = (folder / "no-such-folder" / "set.qxf").string();
		EXPECT_FALSE(writeImageSet(richSet(), unwritable, &error));
		// Writing into a missing folder reports the folder, not the file.
		EXPECT_EQ(error, unwritable + ": the folder \"" + (folder / "no-such-folder").string() + "\" does not exist");

		// A folder is no file: reading it fails cleanly.
		EXPECT_EQ(readImageSet(folder.string(), &error), nullptr);
		EXPECT_FALSE(error.empty());
		// Null error pointers are allowed.
		EXPECT_EQ(readImageSet(missing), nullptr);
	}
}
