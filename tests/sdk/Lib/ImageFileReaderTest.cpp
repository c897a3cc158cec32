/*
 * Tests ImageFileReader, which opens a file by reading only its header and then reads single
 * images on demand. The fixture writes whole sets into a scratch folder. sparseFile writes a
 * header by hand and extends the file so that the declared samples are a hole, which lets tests
 * declare gigabytes without using disk. The tests cover what the header describes for each image,
 * reads in any order, each image getting the components of its own block, the memory budget from
 * QUORVANE_MEMORY_LIMIT_MIB, files too short at open or cut after it, and bytes held in memory.
 */
#include "ImageFileTestSets.h"

#include "support/ScopedEnvironmentVariable.h"
#include "support/ScratchFileSystem.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Velquari::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		class ImageFileReaderTest : public ImageFileFixture
		{
		protected:
			// A failed write is recorded as a test failure rather than an early return, so the
			// path is returned either way.
			std::string writeSet(const SharedImageSet& set, const std::string& name) const
			{
				const std::string path = (scratch.path() / name).string();
				std::string error;
				EXPECT_TRUE(writeImageSet(set, path, &error)) << error;
				return path;
			}

			ScratchFolder scratch{"qxf-reader"};
		};

		/// A file of `images` int16 images of 1024 x 1024 x `slices` whose samples are a hole: the
		/// bytes it declares are there, but take no disk.
		std::string sparseFile(const fs::path& path, int images, int slices)
		{
			Properties root("QXF");
			root.setParam("version", 1);
			root.setParam("kind", 3);
			root.setParam("modality", 4);
			// Bytes per image at 2 per sample. With 512 slices, 2 * 1024 * 1024 * 512 is 1 GiB.
			const std::uint64_t length = 2ull * 1024 * 1024 * std::uint64_t(slices);
			for (int i = 0; i < images; ++i)
			{
				Properties* image = root.addSubProperties("image");
				image->setParam("pixelType", 5122);
				image->setParam("width", 1024);
				image->setParam("height", 1024);
				image->setParam("slices", slices);
				image->setParam("timestamp", 0.5 * i);
				// Images lie back to back from the start of the data section, with image i at i *
				// length.
				image->setParam("offset", std::to_string(length * std::uint64_t(i)));
				image->setParam("length", std::to_string(length));
			}
			const std::string xml = root.toXml();
			const std::uint32_t xmlLength = std::uint32_t(xml.size());
			{
				std::ofstream out(path, std::ios::binary);
				out << "QXF1";
				out.write(reinterpret_cast<const char*>(&xmlLength), 4);
				out << xml;
			}
			// Extending the file past the header leaves the samples as a hole. The data section
			// starts where the header ends rounded up to 64, and holds length bytes for each
			// image.
			fs::resize_file(path, (8 + xml.size() + 63) / 64 * 64 + length * std::uint64_t(images));
			return path.string();
		}
	}

	TEST_F(ImageFileReaderTest, DescribesAFileFromItsHeaderAndReadsItsImagesOneByOne)
	{
		SharedImageSet set = richSet();
		// Image 1 gets a distinct time stamp, so timestamp(i) is checked image by image.
		set.setTimestamp(1, 0.25);
		const std::string path = writeSet(set, "rich.qxf");
		ImageFileReader reader;
		std::string error;
		ASSERT_TRUE(reader.open(path, &error)) << error;
		// A copy with its images cleared holds only the set's own fields, which is what fields()
		// must match.
		SharedImageSet fields = set;
		fields.clearImages();
		expectSameSet(fields, reader.fields());
		ASSERT_EQ(reader.images(), set.size());
		for (int i = 0; i < set.size(); ++i)
		{
			EXPECT_TRUE(reader.descriptor(i) == set.get(i)->descriptor()) << i;
			EXPECT_EQ(reader.byteSize(i), set.get(i)->mem().byteSize()) << i;
			EXPECT_DOUBLE_EQ(reader.timestamp(i), set.timestamp(i)) << i;
			EXPECT_TRUE(reader.components(i) == set.components(i)) << i;
		}
		// In any order, each as often as asked.
		for (int i : {2, 0, 1, 0})
		{
			// Repeats and a backward order check that a read does not depend on what was read
			// before it.
			const std::shared_ptr<SharedImage> image = reader.read(i, &error);
			ASSERT_NE(image, nullptr) << error;
			EXPECT_TRUE(image->mem() == set.get(i)->mem()) << i;
			EXPECT_TRUE(image->components() == set.components(i)) << i;
			EXPECT_EQ(image->modality(), set.get(i)->modality()) << i;
		}
	}

	TEST_F(ImageFileReaderTest, EachImageGetsTheComponentsOfItsOwnBlockHoweverTheyAreWritten)
	{
		const auto tag = [](const std::string& text) {
			return "<property name=\"ImageFileTest.Tag\"><param name=\"text\">" + text + "</param></property>";
		};
		const std::string first = "<property name=\"components\">" + tag("a") + "</property>";
		struct Case
		{
			const char* what;
			std::string blocks;
			std::vector<std::string> texts;
		};
		// The same block text appears for images 0, 1 and 8, and the same content appears spaced
		// another way. Any image given another image's list would therefore fail its case.
		const std::vector<Case> cases = {
		    {"a component", first, {"a"}},
		    {"the same block again", first, {"a"}},
		    {"named with a character reference, after another block",
		     "<property name=\"other\">" + tag("x") + "</property><property name=\"c&#111;mponents\">" + tag("b") +
		         "</property>",
		     {"b"}},
		    {"the same components spaced otherwise", "<property  name='components' >\n\t" + tag("a") + "\n</property>",
		     {"a"}},
		    {"two", "<property name=\"components\">" + tag("c") + tag("d") + "</property>", {"c", "d"}},
		    {"escaped text and CDATA", "<property name=\"components\">" + tag("&lt;e&amp;") + tag("<![CDATA[<f>]]>") + "</property>",
		     {"<e&", "<f>"}},
		    {"an empty block", "<property name=\"components\" />", {}},
		    {"no block", "", {}},
		    {"the first block again, after others", first, {"a"}},
		};
		std::string xml = "<?xml version=\"1.0\"?>\n<properties name=\"QXF\"><param name=\"version\">1</param>"
		                  "<param name=\"kind\">3</param><param name=\"modality\">0</param>";
		// Image i's two bytes lie at 64 * i, so each image starts its own 64-byte slot of the data
		// section.
		for (std::size_t i = 0; i < cases.size(); ++i)
			xml += fmt::format("<property name=\"image\"><param name=\"pixelType\">5122</param><param name=\"width\">1</param>"
			                   "<param name=\"height\">1</param><param name=\"offset\">{}</param>"
			                   "<param name=\"length\">2</param>{}</property>",
			                   64 * i, cases[i].blocks);
		xml += "</properties>\n";
		const std::uint32_t length = std::uint32_t(xml.size());
		const std::string path = (scratch.path() / "components.qxf").string();
		{
			std::ofstream out(path, std::ios::binary);
			out << "QXF1";
			out.write(reinterpret_cast<const char*>(&length), 4);
			out << xml;
		}
		// After the header, rounded up to 64, the data section holds one 64-byte slot per case.
		fs::resize_file(path, (8 + xml.size() + 63) / 64 * 64 + 64 * cases.size());

		ImageFileReader reader;
		std::string error;
		ASSERT_TRUE(reader.open(path, &error)) << error;
		ASSERT_EQ(reader.images(), int(cases.size()));
		for (int i = 0; i < reader.images(); ++i)
		{
			const Case& c = cases[std::size_t(i)];
			const std::shared_ptr<SharedImage> image = reader.read(i, &error);
			ASSERT_NE(image, nullptr) << c.what << ": " << error;
			// The header-only view and the image actually read must carry the same list.
			for (const DataComponentList& list : {reader.components(i), image->components()})
			{
				ASSERT_EQ(list.size(), int(c.texts.size())) << c.what;
				for (int k = 0; k < list.size(); ++k)
				{
					const auto* read = dynamic_cast<const Tag*>(list.at(k));
					ASSERT_NE(read, nullptr) << c.what << ": " << k;
					EXPECT_EQ(read->text, c.texts[std::size_t(k)]) << c.what << ": " << k;
				}
			}
		}
	}

	TEST_F(ImageFileReaderTest, OpensAFileLargerThanMemoryWithoutReadingItsSamples)
	{
		// 64 GiB of samples declared, all there (as a hole): opening reads the header only.
		const std::string path = sparseFile(scratch.path() / "large.qxf", 64, 512);
		ImageFileReader reader;
		std::string error;
		ASSERT_TRUE(reader.open(path, &error)) << error;
		ASSERT_EQ(reader.images(), 64);
		EXPECT_EQ(reader.fields().kind(), 3);
		EXPECT_EQ(reader.descriptor(63).dimensions(), Eigen::Vector3i(1024, 1024, 512));
		// 1024 * 1024 * 512 samples at 2 bytes each come to 1 GiB.
		EXPECT_EQ(reader.byteSize(63), 1ull << 30);
		// Image 63's time stamp is 0.5 * 63.
		EXPECT_DOUBLE_EQ(reader.timestamp(63), 31.5);
	}

	TEST_F(ImageFileReaderTest, AnImageLargerThanTheMemoryBudgetIsRefusedBeforeItIsAllocated)
	{
		const struct
		{
			int slices;
			const char* limitMiB;
			/// After "<path>: ", with the image's index for "{}"; empty for a read that succeeds.
			std::string error;
		} cases[] = {
		    {512, "1023",
		     "Reading image {} (1024 x 1024 x 512 pixels, 1 channel, 2 bytes a sample) needs about 1024 MiB of working "
		     "memory, but 1023 MiB are available (QUORVANE_MEMORY_LIMIT_MIB=1023): read it where more memory is free, "
		     "or raise that limit"},
		    {1, "1",
		     "Reading image {} (1024 x 1024 x 1 pixels, 1 channel, 2 bytes a sample) needs about 2 MiB of working "
		     "memory, but 1 MiB are available (QUORVANE_MEMORY_LIMIT_MIB=1): read it where more memory is free, or "
		     "raise that limit"},
		    {1, "2", ""},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.limitMiB);
			// Each case writes a file of two equal images and reads image 1 under the given limit.
			const std::string path = sparseFile(scratch.path() / "budget.qxf", 2, c.slices);
			// The limit is in force before the reader opens and for the reads that follow.
			const ScopedEnvironmentVariable limit("QUORVANE_MEMORY_LIMIT_MIB", c.limitMiB);
			ImageFileReader reader;
			std::string error;
			ASSERT_TRUE(reader.open(path, &error)) << error;
			const std::shared_ptr<SharedImage> image = reader.read(1, &error);
			// read(1) names image 1. With 512 slices it needs 1024 MiB against 1023; with one
			// slice it needs 2 MiB, which is refused against 1 and allowed against 2. fmt::runtime
			// is needed because the message is a string chosen at run time, not a format literal.
			EXPECT_EQ(error, c.error.empty() ? "" : path + ": " + fmt::format(fmt::runtime(c.error), 1));
			EXPECT_EQ(image != nullptr, c.error.empty());
			// Every way of reading a whole set asks the same.
			error.clear();
			EXPECT_EQ(readImageSet(path, &error) != nullptr, c.error.empty());
			// Both images need the same memory, so readImageSet already stops at image 0 and names
			// it.
			EXPECT_EQ(error, c.error.empty() ? "" : path + ": " + fmt::format(fmt::runtime(c.error), 0));
		}
	}

	TEST_F(ImageFileReaderTest, RefusesImagesThatNeedMoreBytesThanTheFileHoldsAtOpen)
	{
		// Each image declares 2 MiB; the file lacks one byte of the last.
		const fs::path path = scratch.path() / "short.qxf";
		// Three images of one slice each, 2 MiB apiece.
		sparseFile(path, 3, 1);
		fs::resize_file(path, fs::file_size(path) - 1);
		ImageFileReader reader;
		std::string error;
		EXPECT_FALSE(reader.open(path.string(), &error));
		// Image 2 starts at 2 * 2097152 = 4194304 and would end at 6291456. That is one byte past
		// the 6291455 bytes the shortened data section holds.
		EXPECT_EQ(error, path.string() + ": image 2: samples at offset 4194304 with length 2097152 reach past the end "
		                                 "of the data (6291455 bytes)");
		// A failed open leaves the reader with no images.
		EXPECT_EQ(reader.images(), 0);
	}

	TEST_F(ImageFileReaderTest, AFileCutAfterItWasOpenedSaysItShrank)
	{
		// Each image declares 2 MiB; the file is cut inside the second after open.
		const fs::path path = scratch.path() / "cut.qxf";
		sparseFile(path, 3, 1);
		const std::uintmax_t size = fs::file_size(path);
		// sparseFile's data section is exactly the declared samples, so it starts 3 * 2 MiB before
		// the end of the file.
		const std::uintmax_t dataStart = size - 3 * (2u << 20);
		ImageFileReader reader;
		std::string error;
		ASSERT_TRUE(reader.open(path.string(), &error)) << error;
		ASSERT_NE(reader.read(0, &error), nullptr) << error;
		// Cutting to dataStart + 2 MiB + 100 keeps image 0 whole and 100 bytes of image 1. Image 1
		// needs bytes dataStart + 2 MiB up to dataStart + 4 MiB.
		fs::resize_file(path, dataStart + (2u << 20) + 100);
		EXPECT_NE(reader.read(0, &error), nullptr) << "what is still there reads";
		EXPECT_EQ(reader.read(1, &error), nullptr);
		EXPECT_EQ(error, fmt::format("{}: the file shrank while it was read: {} bytes at open, {} now, and the "
		                             "samples of image 1 need bytes {} to {}",
		                             path.string(), size, dataStart + (2u << 20) + 100, dataStart + (2u << 20),
		                             dataStart + (4u << 20)));
	}

	TEST_F(ImageFileReaderTest, BytesInMemoryReadAsTheFile)
	{
		const SharedImageSet set = richSet();
		std::string bytes;
		ASSERT_TRUE(encodeImageSet(set, bytes));
		ImageFileReader reader;
		std::string error;
		ASSERT_TRUE(reader.openBytes(bytes, &error)) << error;
		ASSERT_EQ(reader.images(), set.size());
		const std::shared_ptr<SharedImage> image = reader.read(1, &error);
		ASSERT_NE(image, nullptr) << error;
		EXPECT_TRUE(image->mem() == set.get(1)->mem());
		EXPECT_FALSE(reader.openBytes(bytes.substr(0, 6), &error));
		// A file must hold at least the four magic bytes and the four length bytes, so six bytes
		// are too few.
		EXPECT_EQ(error, "truncated file: 6 bytes, a file starts with 8");
	}
}
