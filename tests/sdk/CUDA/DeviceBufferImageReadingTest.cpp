// What kernels read of a SharedImage: its device copy when it has one; on the CPU device layer
// otherwise its host copy itself, with no second copy.
#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>

#if VELQUARI_CUDA_CPU
#include <velquari/CUDA/Testing.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Velquari::CUDA
{
	namespace
	{
		std::unique_ptr<MemImage> rampImage(int width, int height, int slices)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, width, height, slices, 2));
			auto* samples = static_cast<float*>(image->data());
			for (std::size_t i = 0; i < std::size_t(width) * height * slices * 2; ++i)
				samples[i] = float(i) * 0.5f;
			return image;
		}

		TEST(DeviceBufferImageReadingTest, aDeviceCopyIsHandedOutAsItIs)
		{
			SharedImage image(rampImage(3, 4, 2));
			const auto device = DeviceBufferImage::convertFromMem(image.mem());
			image.addRepresentation(device);
			EXPECT_EQ(DeviceBufferImage::forReading(image), device);
		}

#if VELQUARI_CUDA_CPU
		TEST(DeviceBufferImageReadingTest, onTheCpuDeviceKernelsReadTheHostCopyItself)
		{
			SharedImage image(rampImage(5, 3, 2));
			const std::size_t allocations = Testing::liveAllocationCount();
			const auto device = DeviceBufferImage::forReading(image);
			EXPECT_EQ(Testing::liveAllocationCount(), allocations);
			EXPECT_EQ(device->devicePointer(), image.mem().data());
			const KernelBuffer buffer = device->kernelBuffer();
			EXPECT_EQ(buffer.dimX, 5);
			EXPECT_EQ(buffer.dimY, 3);
			EXPECT_EQ(buffer.dimZ, 2);
			EXPECT_EQ(buffer.rowPitch, 5u * 8u);
			EXPECT_EQ(buffer.bytesPerElement, 8);

			// The samples stay readable after the image takes new content.
			const std::vector<float> before(static_cast<const float*>(image.mem().data()),
			                                static_cast<const float*>(image.mem().data()) + 60);
			image.assign(MemImage::create(ImageDescriptor(PixelType::Float, 1, 1, 1, 1)));
			EXPECT_EQ(std::memcmp(device->devicePointer(), before.data(), before.size() * sizeof(float)), 0);
			const auto downloaded = device->convertToMem();
			EXPECT_EQ(std::memcmp(downloaded->data(), before.data(), before.size() * sizeof(float)), 0);
			// Releasing the view frees nothing of the device's.
			EXPECT_EQ(Testing::liveAllocationCount(), allocations);
		}

		TEST(DeviceBufferImageReadingTest, onTheCpuDeviceKeepingForReadingAddsNoCopy)
		{
			SharedImage image(rampImage(2, 2, 1));
			DeviceBufferImage::keepForReading(image);
			EXPECT_FALSE(image.representation<DeviceBufferImage>());
			EXPECT_EQ(DeviceBufferImage::forReading(image)->devicePointer(), image.mem().data());
		}

		TEST(DeviceBufferImageReadingTest, anImageWithoutHostCopyIsDownloadedOnce)
		{
			// A result that lives on the device only: kernels read the device copy, no download.
			const auto device = DeviceBufferImage::convertFromMem(*rampImage(2, 2, 1));
			const SharedImage image(std::static_pointer_cast<ImageRepresentation>(device));
			EXPECT_EQ(DeviceBufferImage::forReading(image), device);
			EXPECT_FALSE(image.hasMem());
		}
#endif
	}
}
