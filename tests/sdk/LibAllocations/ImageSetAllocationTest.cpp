// The bytes a program allocates while it builds or reads a set of many images, counted by a
// replaced global operator new (hence a test program of its own): a cost that grows with the
// square of the images shows as a sum far beyond any per-image cost, without timing anything.
// The bytes held at once are followed too (through the sizes malloc gives), for what reading a
// header holds at its peak.
#include <velquari/Core/MemoryBudget.h>
#include <velquari/Core/Properties.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <new>
#include <unistd.h>

namespace
{
	std::atomic<bool> counting{false};
	std::atomic<std::size_t> allocatedBytes{0};
	/// Allocations of this many bytes and more fail, as they would past the machine's memory.
	std::atomic<std::size_t> failingFrom{~std::size_t(0)};
	/// Bytes held now and at most since counting began, above what was held then (memory taken
	/// before and freed while counting makes `heldBytes` go below 0).
	std::atomic<std::int64_t> heldBytes{0};
	std::atomic<std::int64_t> peakHeldBytes{0};

	void held(void* memory, std::int64_t sign)
	{
		if (!counting.load(std::memory_order_relaxed))
			return;
		const std::int64_t now =
		    heldBytes.fetch_add(sign * std::int64_t(malloc_usable_size(memory)), std::memory_order_relaxed) +
		    sign * std::int64_t(malloc_usable_size(memory));
		std::int64_t peak = peakHeldBytes.load(std::memory_order_relaxed);
		while (now > peak && !peakHeldBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed))
		{
		}
	}
}

void* operator new(std::size_t size)
{
	if (counting.load(std::memory_order_relaxed))
		allocatedBytes.fetch_add(size, std::memory_order_relaxed);
	if (size >= failingFrom.load(std::memory_order_relaxed))
		throw std::bad_alloc();
	if (void* memory = std::malloc(size ? size : 1))
	{
		held(memory, 1);
		return memory;
	}
	throw std::bad_alloc();
}

// The replacements pair malloc with free, which the compiler cannot tell from inside them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept
{
	if (memory)
		held(memory, -1);
	std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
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

		/// The most bytes held at once while `work` runs, above what was held before.
		template <class Work>
		std::int64_t peakBytesHeldBy(Work&& work)
		{
			heldBytes = 0;
			peakHeldBytes = 0;
			counting = true;
			work();
			counting = false;
			return peakHeldBytes;
		}

		/// A file of `images` int16 images of one sample each, written by hand (not through a set);
		/// `fill` adds to the root (set properties, components) and to each image's block.
		template <class Fill>
		std::string fileOfTinyImages(int images, Fill&& fill)
		{
			Properties root("QXF");
			root.setParam("version", 1);
			root.setParam("kind", 3);
			root.setParam("modality", 0);
			fill(root, -1);
			for (int i = 0; i < images; ++i)
			{
				Properties* image = root.addSubProperties("image");
				image->setParam("pixelType", 5122);
				image->setParam("width", 1);
				image->setParam("height", 1);
				image->setParam("timestamp", 0.001 * i);
				image->setParam("offset", std::to_string(64 * std::uint64_t(i)));
				image->setParam("length", "2");
				fill(*image, i);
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

		std::string fileOfTinyImages(int images)
		{
			return fileOfTinyImages(images, [](Properties&, int) {});
		}

		std::uint32_t headerLength(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			char prefix[8] = {};
			in.read(prefix, sizeof prefix);
			std::uint32_t length = 0;
			std::memcpy(&length, prefix + 4, 4);
			return length;
		}

		struct HeaderCase
		{
			const char* what;
			int images;
			/// Set properties and, when > 0, a component of that many parameters distinct in each image.
			int properties;
			int componentParams;
			/// The most bytes held at once while the header is read, in bytes of the header.
			double bound;
		};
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

namespace Velquari::Testing
{
	TEST(ImageSetAllocations, ReadingAHeaderHoldsAFewTimesItsSize)
	{
		// The header's text is held while its blocks are parsed one at a time; what stays is the
		// set's fields, a small entry per image and the text of each distinct components block.
		const std::vector<HeaderCase> cases = {
		    {"many images", 30000, 0, 0, 2.5},
		    {"many set properties", 1, 60000, 0, 9.5},
		    {"a component of its own in each image", 60, 0, 4000, 3.0},
		};
		for (const HeaderCase& c : cases)
		{
			const std::string path = fileOfTinyImages(c.images, [&](Properties& block, int image) {
				if (image < 0)
				{
					Properties* properties = block.addSubProperties("properties");
					for (int k = 0; k < c.properties; ++k)
						properties->setParam("key" + std::to_string(k), "value " + std::to_string(k));
				}
				else if (c.componentParams > 0)
				{
					Properties* component = block.addSubProperties("components")->addSubProperties("Unknown");
					for (int k = 0; k < c.componentParams; ++k)
						component->setParam("p" + std::to_string(k), image);
				}
			});
			const double header = headerLength(path);
			ImageFileReader reader;
			std::string error;
			bool opened = false;
			const std::int64_t peak = peakBytesHeldBy([&] { opened = reader.open(path, &error); });
			std::filesystem::remove(path);
			ASSERT_TRUE(opened) << c.what << ": " << error;
			ASSERT_EQ(reader.images(), c.images) << c.what;
			EXPECT_EQ(int(reader.fields().properties().size()), c.properties) << c.what;
			EXPECT_LT(double(peak), c.bound * header)
			    << c.what << ": " << double(peak) / header << " times the header's " << header << " bytes";
		}
	}
}
