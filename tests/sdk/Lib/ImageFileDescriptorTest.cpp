/*
 * Checks that image files can be written and read through descriptors the caller opened itself.
 * The first test writes one set by path and once more by descriptor, and compares the two files
 * byte for byte. It then reads the descriptor-written file through a reader whose descriptor is
 * closed before any image is read. The second test hands the reader a folder, a fifo and a text
 * file. Each must be refused with an error led by the name passed in, and a refused open must
 * leave no images.
 */
#include "ImageFileTestSets.h"

#include "support/ScratchFileSystem.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace Velquari::Testing
{
	namespace
	{
		// Both files are read whole as raw bytes, so the comparison covers every byte, padding
		// included.
		std::string readFileBytes(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		class ImageFileDescriptorTest : public ImageFileFixture
		{
		protected:
			ScratchFolder scratch{"qxf-descriptor"};
		};
	}

	// A caller that opened a file itself (relative to a folder it checked, say) writes and reads it
	// through the descriptor: the bytes are those of the file written by path, and the reader keeps
	// its own descriptor, so the caller's may close at once.
	TEST_F(ImageFileDescriptorTest, AFileWrittenAndReadThroughDescriptorsIsTheFileOfItsPath)
	{
		const SharedImageSet set = richSet();
		const std::string byPath = (scratch.path() / "by-path.qxf").string();
		const std::string byDescriptor = (scratch.path() / "by-descriptor.qxf").string();
		ASSERT_TRUE(writeImageSet(set, byPath));
		// O_EXCL makes the open fail if the file already exists, so the descriptor always points
		// at a new, empty file.
		const int out = ::open(byDescriptor.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		ASSERT_GE(out, 0);
		std::string error;
		EXPECT_TRUE(writeImageSetToDescriptor(set, out, &error)) << error;
		ASSERT_EQ(::close(out), 0);
		EXPECT_EQ(readFileBytes(byDescriptor), readFileBytes(byPath));

		const int in = ::open(byDescriptor.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(in, 0);
		ImageFileReader reader;
		// The name given here is the one errors are reported under. The descriptor is closed right
		// after, so every read below must go through a descriptor the reader keeps itself.
		const bool opened = reader.openDescriptor(in, "entry.qxf", &error);
		::close(in);
		ASSERT_TRUE(opened) << error;
		ASSERT_EQ(reader.images(), set.size());
		for (int i = 0; i < set.size(); ++i)
		{
			const std::shared_ptr<SharedImage> image = reader.read(i, &error);
			ASSERT_NE(image, nullptr) << error;
			EXPECT_TRUE(image->mem() == set.get(i)->mem()) << i;
		}
	}

	TEST_F(ImageFileDescriptorTest, OnlyARegularFileIsReadAndErrorsNameTheGivenName)
	{
		std::string error;
		ImageFileReader reader;
		const int folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(folder, 0);
		EXPECT_FALSE(reader.openDescriptor(folder, "the folder", &error));
		EXPECT_EQ(error, "the folder: not a regular file");
		::close(folder);

		const std::string fifo = (scratch.path() / "fifo").string();
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		// O_NONBLOCK lets a fifo open for reading with no writer at the other end; without it the
		// open would block.
		const int pipe = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(pipe, 0);
		EXPECT_FALSE(reader.openDescriptor(pipe, "the fifo", &error));
		EXPECT_EQ(error, "the fifo: not a regular file");
		::close(pipe);

		const std::string text = (scratch.path() / "text.qxf").string();
		std::ofstream(text) << "not an image file";
		const int file = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(file, 0);
		EXPECT_FALSE(reader.openDescriptor(file, "text.qxf", &error));
		EXPECT_EQ(error, "text.qxf: not an image file: wrong magic");
		::close(file);
		// The last open tried failed, and the reader holds no images after it.
		EXPECT_EQ(reader.images(), 0);
	}
}
