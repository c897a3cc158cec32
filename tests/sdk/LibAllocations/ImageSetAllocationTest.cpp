// The bytes a program allocates while it builds or reads a set of many images, counted by a
// replaced global operator new (hence a test program of its own): a cost that grows with the
// square of the images shows as a sum far beyond any per-image cost, without timing anything.
#include <velquari/Core/MemoryBudget.h>
#include <velquari/Core/Properties.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <unistd.h>

namespace
{
	std::atomic<bool> counting{false};
	std::atomic<std::size_t> allocatedBytes{0};
	/// Allocations of this many bytes and more fail, as they would past the machine's memory.
	std::atomic<std::size_t> failingFrom{~std::size_t(0)};
}

void* operator new(std::size_t size)
{
	if (counting.load(std::memory_order_relaxed))
		allocatedBytes.fetch_add(size, std::memory_order_relaxed);
	if (size >= failingFrom.load(std::memory_order_relaxed))
		throw std::bad_alloc();
	if (void* memory = std::malloc(size ? size : 1))
		return memory;
	throw std::bad_alloc();
}

// The replacements pair malloc with free, which the compiler cannot tell from inside them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace Velquari::Testing
{
	namespace
	{
		/// Bytes allocated through operator new while `work` runs.
		template <class Work>
		std::size_t bytesAllocatedBy(Work&& work)
		{
			allocatedBytes = 0;
			counting = true;
			work();
			counting = false;
			return allocatedBytes;
		}

		/// A file of `images` int16 images of one sample each, written by hand (not through a set).
		std::string fileOfTinyImages(int images)
		{
			Properties root("QXF");
			root.setParam("version", 1);
			root.setParam("kind", 3);
			root.setParam("modality", 0);
			for (int i = 0; i < images; ++i)
			{
				Properties* image = root.addSubProperties("image");
				image->setParam("pixelType", 5122);
				image->setParam("width", 1);
				image->setParam("height", 1);
				image->setParam("timestamp", 0.001 * i);
				image->setParam("offset", std::to_string(64 * std::uint64_t(i)));
				image->setParam("length", "2");
			}
			const std::string xml = root.toXml();
			const std::uint32_t length = std::uint32_t(xml.size());
			const std::string path =
			    (std::filesystem::temp_directory_path() / ("qxf-allocations-" + std::to_string(::getpid()) + ".qxf"))
			        .string();
			{
				std::ofstream out(path, std::ios::binary);
				out << "QXF1";
				out.write(reinterpret_cast<const char*>(&length), 4);
				out << xml;
			}
			std::filesystem::resize_file(path, (8 + xml.size() + 63) / 64 * 64 + 64 * std::uint64_t(images));
			return path;
		}
	}

	TEST(ImageSetAllocations, AddingImagesCostsTheSameForEachImage)
	{
		// Some tens of bytes an image; copying the timestamps on every add would cost 120 KB an
		// image on average here.
		constexpr int images = 30000;
		std::vector<std::shared_ptr<SharedImage>> made;
		for (int i = 0; i < images; ++i)
			made.push_back(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(5122, 1, 1))));
		SharedImageSet set;
		const std::size_t bytes = bytesAllocatedBy([&] {
			for (int i = 0; i < images; ++i)
			{
				set.add(made[std::size_t(i)]);
				set.setTimestamp(i, i);
			}
		});
		ASSERT_EQ(set.size(), images);
		EXPECT_DOUBLE_EQ(set.timestamp(images - 1), images - 1);
		EXPECT_LT(bytes, std::size_t(images) * 256) << bytes / images << " bytes an image";
	}

	TEST(ImageSetAllocations, ReadingAFileCostsTheSameForEachImage)
	{
		constexpr int images = 30000;
		const std::string path = fileOfTinyImages(images);
		const std::uintmax_t fileSize = std::filesystem::file_size(path);
		std::unique_ptr<SharedImageSet> set;
		std::string error;
		const std::size_t bytes = bytesAllocatedBy([&] { set = readImageSet(path, &error); });
		std::filesystem::remove(path);
		ASSERT_NE(set, nullptr) << error;
		ASSERT_EQ(set->size(), images);
		EXPECT_DOUBLE_EQ(set->timestamp(images - 1), 0.001 * (images - 1));
		// Each image's block is parsed on its own and its image made, some KB an image; a cost that
		// grows with the images read before would average 120 KB an image here.
		EXPECT_LT(bytes, std::size_t(images) * 16384) << bytes / images << " bytes an image, " << fileSize / images
		                                              << " bytes of file an image";
	}

	TEST(ImageSetAllocations, AFailedImageAllocationSaysHowManyBytesItWasFor)
	{
		failingFrom = std::size_t(1) << 20;
		try
		{
			const std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelType::Float, 1024, 512, 2, 3));
			ADD_FAILURE() << "the allocation did not fail: " << image.get();
		}
		catch (const AllocationFailure& e)
		{
			EXPECT_STREQ(e.what(), "cannot allocate 12582912 bytes (about 12 MiB) for an image of 1024 x 512 x 2 "
			                       "pixels, 3 channels, 4 bytes a sample");
			EXPECT_EQ(e.bytes(), 12582912u);
		}
		failingFrom = ~std::size_t(0);
	}
}
