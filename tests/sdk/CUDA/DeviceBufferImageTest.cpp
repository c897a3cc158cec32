/*
 * Exercises DeviceBufferImage. Upload and download must round-trip every pixel type with one to
 * three channels. kernelBuffer must report the pitched layout, and on the CPU layer each element
 * is checked at its computed address. Also covered: zero filling, images with an empty extent, and
 * the exact messages of invalid_argument and runtime_error. A SharedImage holding the device copy
 * must download its host copy from it. On the CPU layer, the device allocation must be freed with
 * the last reference.
 */
#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>

#if VELQUARI_CUDA_CPU
#include <velquari/CUDA/Testing.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Velquari::CUDA
{
	namespace
	{
		// Every pixel type swept by the tests, HalfFloat included.
		const int kPixelTypes[] = {PixelType::Int8,  PixelType::UInt8, PixelType::Int16,  PixelType::UInt16,   PixelType::Int32,
		                           PixelType::UInt32, PixelType::Float, PixelType::Double, PixelType::HalfFloat};

		/// A pattern in which every byte differs from its neighbours, whatever the element type.
		std::unique_ptr<MemImage> patternImage(const ImageDescriptor& d)
		{
			auto image = MemImage::create(d);
			auto* bytes = static_cast<unsigned char*>(image->data());
			for (std::size_t n = 0; n < image->byteSize(); ++n)
				bytes[n] = static_cast<unsigned char>((n * 37 + 11) % 251);
			return image;
		}

		TEST(DeviceBufferImageTest, uploadAndDownloadRoundTripEveryPixelType)
		{
			for (const int type : kPixelTypes)
				for (const int channels : {1, 2, 3})
				{
					ImageDescriptor d(type, 7, 5, 3, channels);
					// A non-default spacing makes the descriptor comparison check that spacing
					// survives the upload.
					d.spacing = Eigen::Vector3d(0.5, 0.25, 2.0);
					const auto image = patternImage(d);
					const auto device = DeviceBufferImage::convertFromMem(*image);
					ASSERT_NE(device, nullptr);
					EXPECT_EQ(device->descriptor(), d);
					const auto back = device->convertToMem();
					ASSERT_NE(back, nullptr);
					EXPECT_TRUE(*back == *image) << "type " << type << ", " << channels << " channels";
				}
		}

		TEST(DeviceBufferImageTest, kernelBufferDescribesThePitchedDeviceMemory)
		{
			for (const int type : kPixelTypes)
			{
				const ImageDescriptor d(type, 7, 5, 3, 2);
				const auto image = patternImage(d);
				const auto device = DeviceBufferImage::convertFromMem(*image);
				const KernelBuffer b = device->kernelBuffer();
				// Two channels per element, e.g. Float gives 2 * 4 = 8 bytes.
				const int bytesPerElement = 2 * pixelTypeSize(type);
				EXPECT_EQ(b.dimX, 7);
				EXPECT_EQ(b.dimY, 5);
				EXPECT_EQ(b.dimZ, 3);
				EXPECT_EQ(b.bytesPerElement, bytesPerElement);
				EXPECT_EQ(device->bytesPerElement(), bytesPerElement);
				EXPECT_EQ(b.rowPitch, device->rowPitch());
				// The row pitch may be padded; only its lower bound is fixed, e.g. 7 * 8 = 56
				// bytes for Float.
				EXPECT_GE(b.rowPitch, std::uint64_t(7 * bytesPerElement));
				EXPECT_EQ(b.devicePointer, reinterpret_cast<std::uintptr_t>(device->devicePointer()));
				EXPECT_NE(b.devicePointer, 0u);
				EXPECT_EQ(b.surface, 0u);
#if VELQUARI_CUDA_CPU
				// Device memory is host memory here: every element lies where the layout says.
				const auto* base = reinterpret_cast<const unsigned char*>(std::uintptr_t(b.devicePointer));
				const auto* host = static_cast<const unsigned char*>(image->data());
				for (int z = 0; z < 3; ++z)
					for (int y = 0; y < 5; ++y)
						for (int x = 0; x < 7; ++x)
							ASSERT_EQ(std::memcmp(base + (std::size_t(z) * 5 + y) * b.rowPitch + std::size_t(x) * bytesPerElement,
							                      host + d.index(x, y, z) * bytesPerElement, bytesPerElement),
							          0)
							    << "type " << type << " at (" << x << ", " << y << ", " << z << ")";
#endif
			}
		}

		TEST(DeviceBufferImageTest, aNewImageIsZeroFilled)
		{
			const ImageDescriptor d(PixelType::Float, 9, 4, 2, 2);
			// Built straight from a descriptor, with no host data to upload.
			const DeviceBufferImage device(d);
			const auto mem = device.convertToMem();
			const auto zeros = MemImage::create(d);
			EXPECT_TRUE(*mem == *zeros);
		}

		TEST(DeviceBufferImageTest, anImageWithoutElementsHasNoDeviceMemory)
		{
			for (const ImageDescriptor& d : {ImageDescriptor(PixelType::Int16, 0, 4, 2), ImageDescriptor(PixelType::Int16, 3, 0, 2),
			                                 ImageDescriptor(PixelType::Int16, 3, 4, 0)})
			{
				const auto device = DeviceBufferImage::convertFromMem(*MemImage::create(d));
				EXPECT_EQ(device->devicePointer(), nullptr);
				const KernelBuffer b = device->kernelBuffer();
				// Each case has one extent of 0, so the product is 0 whatever the others are.
				EXPECT_EQ(b.dimX * b.dimY * b.dimZ, 0);
				const auto back = device->convertToMem();
				EXPECT_EQ(back->descriptor(), d);
				EXPECT_EQ(back->byteSize(), 0u);
			}
		}

		TEST(DeviceBufferImageTest, badDescriptorsAreRefusedWithTheirReason)
		{
			struct Case
			{
				ImageDescriptor descriptor;
				const char* message;
			};
			const Case cases[] = {
			    {ImageDescriptor(1234, 4, 4), "DeviceBufferImage needs a known pixel type, got 1234"},
			    {ImageDescriptor(PixelType::Float, -1, 4, 1),
			     "DeviceBufferImage needs extents of at least 0 and at least one channel, got -1 x 4 x 1 with 1 channels"},
			    {ImageDescriptor(PixelType::Float, 4, 4, 1, 0),
			     "DeviceBufferImage needs extents of at least 0 and at least one channel, got 4 x 4 x 1 with 0 channels"},
			    {ImageDescriptor(PixelType::Double, 1, 1, 1, 1 << 29),
			     "DeviceBufferImage: 536870912 channels of 8 bytes per element exceed the address range"},
			};
			for (const Case& c : cases)
			{
				try
				{
					DeviceBufferImage image(c.descriptor);
					ADD_FAILURE() << "accepted: " << c.message;
				}
				catch (const std::invalid_argument& e)
				{
					EXPECT_EQ(std::string(e.what()), c.message);
				}
			}
		}

		TEST(DeviceBufferImageTest, anAllocationBeyondTheDeviceIsARuntimeError)
		{
			try
			{
				// A row holds 2^30 doubles, i.e. 2^33 = 8589934592 bytes, and there are 2^30 *
				// 2^20 = 2^50 rows, the numbers in the expected message.
				DeviceBufferImage image(ImageDescriptor(PixelType::Double, 1 << 30, 1 << 30, 1 << 20));
				ADD_FAILURE() << "a huge image was allocated";
			}
			catch (const std::runtime_error& e)
			{
				EXPECT_EQ(std::string(e.what()),
				          "DeviceBufferImage could not allocate 1125899906842624 rows of 8589934592 bytes of device memory: "
				          "out of memory");
			}
			// The failed allocation is still reported as the runtime's last error after the
			// exception has been caught.
			EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
		}

		TEST(DeviceBufferImageTest, aSharedImageHoldsItAsTheDeviceCopyOfItsSamples)
		{
			const ImageDescriptor d(PixelType::Int16, 6, 4, 2, 2);
			const auto image = patternImage(d);
			const std::shared_ptr<DeviceBufferImage> device = DeviceBufferImage::convertFromMem(*image);
			// The SharedImage starts from the device representation only, so mem() below must be
			// produced by downloading.
			SharedImage shared(device);
			EXPECT_EQ(shared.representation<DeviceBufferImage>(), device);
			EXPECT_EQ(shared.descriptor(), d);
			EXPECT_TRUE(shared.mem() == *image) << "the host copy is downloaded from the device";
		}

#if VELQUARI_CUDA_CPU
		TEST(DeviceBufferImageTest, theDeviceMemoryIsFreedWithTheImage)
		{
			const std::size_t live = Testing::liveAllocationCount();
			{
				const auto device = DeviceBufferImage::convertFromMem(*patternImage(ImageDescriptor(PixelType::UInt8, 3, 3)));
				// One allocation per image, released when device goes out of scope at the closing
				// brace.
				EXPECT_EQ(Testing::liveAllocationCount(), live + 1);
			}
			EXPECT_EQ(Testing::liveAllocationCount(), live);
		}
#endif
	}
}
