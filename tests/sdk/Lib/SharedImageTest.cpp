/*
 * Checks how SharedImage keeps one image as a host copy, as device representations, or as both.
 * CountingRepresentation stands in for a device copy: it counts its downloads and can be slowed
 * down or made to fail. That lets the tests see when a read through mem() actually downloads. The
 * tests cover a single lazy download, including under concurrent readers, and retry after a failed
 * download. They also check that assign and setDirtyMem drop the stale copies, and how clones and
 * copy construction share or duplicate samples. A last test checks ImageDescriptor's mapping
 * between stored and original intensities.
 */
#include <velquari/Lib/SharedImage.h>

#include "TestComponents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Velquari;

namespace
{
	// A device copy that counts its downloads; each download fills every sample with `value`.
	class CountingRepresentation : public ImageRepresentation
	{
	public:
		// A delayMs of 0 makes the sleep in download() return at once; value is written into every
		// sample of each downloaded image.
		CountingRepresentation(const ImageDescriptor& descriptor, float value, int delayMs = 0)
		    : m_descriptor(descriptor), m_value(value), m_delayMs(delayMs)
		{
		}
		const ImageDescriptor& descriptor() const override { return m_descriptor; }
		std::unique_ptr<MemImage> download() const override
		{
			// Counted before the delay and before the failure check, so a failed download counts
			// too; FailedDownloadThrowsAndCanBeRetried relies on that when it expects 2.
			++downloads;
			// Widens the window in which concurrent callers could both start a download.
			std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
			// A null image is how a download fails here; the tests show SharedImage turning it
			// into a std::runtime_error.
			if (failing)
				return nullptr;
			auto image = std::make_unique<TypedImage<float>>(m_descriptor);
			for (std::size_t i = 0; i < image->size(); ++i)
				image->pointer()[i] = m_value;
			return image;
		}
		// Atomic and mutable because download() is const and ConcurrentMemDownloadsOnce calls it
		// from eight threads.
		mutable std::atomic<int> downloads{0};
		// Set only from the test's own thread, before any read that could download.
		bool failing = false;

	private:
		ImageDescriptor m_descriptor;
		float m_value;
		int m_delayMs;
	};

	// Another representation type, to look representations up by type.
	class OtherRepresentation : public CountingRepresentation
	{
		using CountingRepresentation::CountingRepresentation;
	};

	// Float image of 4 columns, 3 rows and 2 slices, so each hostImage or download fills 24
	// samples; every test and helper shares it.
	const ImageDescriptor descriptor(PixelType::Float, 4, 3, 2);

	std::unique_ptr<TypedImage<float>> hostImage(float value)
	{
		auto image = std::make_unique<TypedImage<float>>(descriptor);
		for (std::size_t i = 0; i < image->size(); ++i)
			image->pointer()[i] = value;
		return image;
	}

	// Goes through mem(), so on an image without a host copy this read triggers the download the
	// tests count.
	float firstSample(const SharedImage& image) { return static_cast<const float*>(image.mem().data())[0]; }
}

TEST(SharedImage, MemDownloadsOnceFromARepresentation)
{
	auto device = std::make_shared<CountingRepresentation>(descriptor, 7.0f);
	SharedImage image(device);
	EXPECT_FALSE(image.hasMem());
	EXPECT_EQ(image.descriptor(), descriptor);
	// Constructing from a representation downloads nothing; only the first read does.
	EXPECT_EQ(device->downloads, 0);

	EXPECT_EQ(firstSample(image), 7.0f);
	EXPECT_EQ(firstSample(image), 7.0f);
	EXPECT_TRUE(image.hasMem());
	EXPECT_EQ(device->downloads, 1);
	// The representation stays attached after the download; the lookup by OtherRepresentation
	// fails because the object is only a CountingRepresentation.
	EXPECT_EQ(image.representation<CountingRepresentation>(), device);
	EXPECT_EQ(image.representation<OtherRepresentation>(), nullptr);
}

TEST(SharedImage, AssignDropsEveryOtherCopy)
{
	auto device = std::make_shared<CountingRepresentation>(descriptor, 1.0f);
	SharedImage image(hostImage(2.0f));
	image.addRepresentation(device);
	EXPECT_EQ(image.representation<CountingRepresentation>(), device);

	// Assigning a host image drops the device copy, so the lookup on the next line finds nothing.
	image.assign(hostImage(3.0f));
	EXPECT_EQ(image.representation<CountingRepresentation>(), nullptr);
	EXPECT_EQ(firstSample(image), 3.0f);

	// A representation replaces the host copy: the next read downloads the new content.
	auto other = std::make_shared<OtherRepresentation>(descriptor, 4.0f);
	image.assign(other);
	EXPECT_FALSE(image.hasMem());
	EXPECT_EQ(firstSample(image), 4.0f);
	EXPECT_EQ(other->downloads, 1);
	// The dropped device copy was never read again, so its count stays 0.
	EXPECT_EQ(device->downloads, 0);

	// Null inputs are refused with std::invalid_argument by each entry point, the constructor
	// included.
	EXPECT_THROW(image.assign(std::unique_ptr<MemImage>()), std::invalid_argument);
	EXPECT_THROW(image.assign(std::shared_ptr<ImageRepresentation>()), std::invalid_argument);
	EXPECT_THROW(image.addRepresentation(nullptr), std::invalid_argument);
	EXPECT_THROW(SharedImage(std::shared_ptr<ImageRepresentation>()), std::invalid_argument);
	EXPECT_EQ(firstSample(image), 4.0f);  // failed calls changed nothing
}

TEST(SharedImage, ConcurrentMemDownloadsOnce)
{
	auto device = std::make_shared<CountingRepresentation>(descriptor, 5.0f, 20);
	// const: mem() can be called on a const image, so the lazy download happens behind a const
	// interface.
	const SharedImage image(device);
	constexpr int threads = 8;
	std::atomic<int> ready{0};
	std::vector<const MemImage*> seen(threads);
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; ++t)
		pool.emplace_back([&, t] {
			// A spin barrier. All eight threads call mem() at about the same moment, inside the 20
			// ms window of the slowed download.
			++ready;
			while (ready < threads)
				std::this_thread::yield();
			// Each thread stores the address it got, so the test can check that every thread saw
			// the same host image object.
			seen[t] = &image.mem();
		});
	for (auto& t : pool)
		t.join();
	EXPECT_EQ(device->downloads, 1);
	for (const MemImage* mem : seen)
		EXPECT_EQ(mem, seen[0]);
}

TEST(SharedImage, FailedDownloadThrowsAndCanBeRetried)
{
	auto device = std::make_shared<CountingRepresentation>(descriptor, 6.0f);
	device->failing = true;
	SharedImage image(device);
	try
	{
		image.mem();
		FAIL() << "no exception";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_STREQ(e.what(), "SharedImage: the image could not be downloaded to host memory");
	}
	// A failed download leaves no host copy, so the next read tries again instead of caching the
	// failure.
	EXPECT_FALSE(image.hasMem());
	device->failing = false;
	EXPECT_EQ(firstSample(image), 6.0f);
	// One failed download plus one successful one.
	EXPECT_EQ(device->downloads, 2);
}

TEST(SharedImage, ClonesShareOrCopyTheContent)
{
	SharedImage image(hostImage(1.0f));
	image.components().add(std::make_unique<Testing::Note>("frame"));
	auto mask = std::make_shared<IntensityMask>(PixelType::Float, 0.0);
	image.setMask(mask);

	// clone(true) shares the host samples and clone(false) copies them; the write through the
	// original's mem() below shows the difference.
	auto shared = image.clone(true);
	auto deep = image.clone(false);
	static_cast<float*>(image.mem().data())[0] = 9.0f;
	EXPECT_EQ(firstSample(*shared), 9.0f);  // same host copy
	EXPECT_EQ(firstSample(*deep), 1.0f);
	for (const auto& copy : {shared, deep})
	{
		EXPECT_EQ(copy->mask(), mask);
		ASSERT_EQ(copy->components().size(), 1);
		// The component objects are distinct, yet equal by value (Note compares its text), so both
		// kinds of clone copy the components.
		EXPECT_NE(copy->components().at(0), image.components().at(0));  // components are copied
		EXPECT_EQ(copy->components(), image.components());
	}

	// After an assign on one side, the other keeps the old content.
	shared->assign(hostImage(2.0f));
	// The assign replaced only the shared clone's host copy; the original still sees its own
	// samples.
	EXPECT_EQ(firstSample(image), 9.0f);
	EXPECT_EQ(firstSample(*shared), 2.0f);
}

TEST(SharedImage, DeepCopyOfADeviceOnlyImageDownloads)
{
	auto device = std::make_shared<CountingRepresentation>(descriptor, 8.0f);
	SharedImage image(device);
	// The copy constructor gives a deep copy. With no host copy in the source, it downloads, and
	// the copy keeps only host memory.
	SharedImage copy(image);
	EXPECT_TRUE(copy.hasMem());
	EXPECT_EQ(copy.representation<CountingRepresentation>(), nullptr);
	EXPECT_EQ(firstSample(copy), 8.0f);
	EXPECT_EQ(device->downloads, 1);
	// The source kept the downloaded copy too: no second download.
	EXPECT_EQ(firstSample(image), 8.0f);
	EXPECT_EQ(device->downloads, 1);
}

TEST(SharedImage, SharedMemOutlivesAnAssignAndSetDirtyMemDropsOtherCopies)
{
	class Copy : public ImageRepresentation
	{
	public:
		// Holds its own clone of the image; each download returns a fresh clone of it.
		explicit Copy(const MemImage& image) : m_image(image.clone()) {}
		const ImageDescriptor& descriptor() const override { return m_image->descriptor(); }
		std::unique_ptr<MemImage> download() const override { return m_image->clone(); }

	private:
		std::unique_ptr<MemImage> m_image;
	};
	// Two float samples; only sample 1 is set, so reading 3.0 back proves the content came from
	// this image.
	auto mem = MemImage::create(ImageDescriptor(PixelType::Float, 2, 1));
	static_cast<float*>(mem->data())[1] = 3.0f;
	SharedImage image(std::make_shared<Copy>(*mem));
	EXPECT_FALSE(image.hasMem());
	// sharedMem() downloads like mem() but hands out shared ownership of the host image.
	const std::shared_ptr<MemImage> held = image.sharedMem();
	ASSERT_TRUE(held);
	EXPECT_EQ(static_cast<const float*>(held->data())[1], 3.0f) << "downloaded on first use";
	EXPECT_TRUE(image.representation<Copy>());
	// Marks the host copy as the newest, which drops every representation.
	image.setDirtyMem();
	EXPECT_FALSE(image.representation<Copy>()) << "the host copy is the newest; the other copy is stale";
	image.assign(MemImage::create(ImageDescriptor(PixelType::Float, 2, 1)));
	// The assign swaps the image's host pointer, but `held` still owns the old MemImage, so its
	// samples survive.
	EXPECT_EQ(static_cast<const float*>(held->data())[1], 3.0f) << "the holder keeps the old samples";
}

TEST(ImageDescriptor, IntensityMappingBetweenStoredAndOriginalValues)
{
	ImageDescriptor d(PixelType::Int16, 1, 1);
	// With default shift and scale the mapping leaves the value unchanged.
	EXPECT_EQ(d.storageToOriginal(-7.0), -7.0);
	EXPECT_TRUE(std::signbit(d.storageToOriginal(-0.0))) << "no mapping is exact, -0 included";
	d.shift = 2.0;
	d.scale = 4.0;
	// These numbers fit original = storage / scale − shift: 10 / 4 − 2 = 0.5, and back (0.5 + 2) ×
	// 4 = 10.
	EXPECT_EQ(d.storageToOriginal(10.0), 0.5);
	EXPECT_EQ(d.originalToStorage(0.5), 10.0);
}
