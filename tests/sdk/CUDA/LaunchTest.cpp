/*
 * Launches the test kernels on device images and checks the launch machinery. The tests cover
 * single coverage of every element for odd extents, each thread seeing its own thread and block
 * indices and the launch extents, and refusal with cudaErrorInvalidConfiguration outside the
 * device limits. They also cover runs at those limits, a last error kept per thread, and kernels
 * computing saxpy, a Thrust sum and atomic additions. Results come back through convertToMem and
 * are compared element by element, and the fixture requires each test to start with no pending
 * error.
 */
#include "TestKernels.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace Velquari::CUDA
{
	namespace
	{
		std::string describe(const dim3& d) { return std::to_string(d.x) + "x" + std::to_string(d.y) + "x" + std::to_string(d.z); }

		// Blocks needed to cover an extent, rounded up: 33 elements in blocks of 32 need 2.
		unsigned blocksFor(int extent, unsigned block) { return (unsigned(extent) + block - 1) / block; }

		class LaunchTest : public ::testing::Test
		{
		protected:
			void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess) << "an earlier test left an error"; }
		};

		TEST_F(LaunchTest, everyElementIsWrittenExactlyOnceForOddExtents)
		{
			struct Case
			{
				int x, y, z;
				dim3 block;
			};
			const Case cases[] = {
			    {1, 1, 1, dim3(1, 1, 1)},     {33, 1, 1, dim3(32, 1, 1)},   {7, 5, 3, dim3(3, 5, 1)},
			    {100, 3, 1, dim3(32, 2, 1)},  {17, 19, 5, dim3(8, 8, 1)},   {17, 19, 5, dim3(4, 4, 4)},
			    {1000, 3, 1, dim3(256, 1, 1)}, {3, 2, 129, dim3(1, 1, 64)}, {5, 7, 9, dim3(16, 16, 4)},
			};
			for (const Case& c : cases)
			{
				const std::string name = std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z) +
				                         " in blocks of " + describe(c.block);
				// Each element is expected to hold 1 afterwards, so an element that was missed or
				// covered twice shows.
				DeviceBufferImage counts(ImageDescriptor(PixelType::Int32, c.x, c.y, c.z));
				// Rounded-up grids leave spare threads in the last blocks (17 in blocks of 8 gives
				// 3 blocks and 7 spare threads), and those must write nothing.
				const dim3 grid(blocksFor(c.x, c.block.x), blocksFor(c.y, c.block.y), blocksFor(c.z, c.block.z));
				TestKernels::countThreads(counts.kernelBuffer(), grid, c.block);
				ASSERT_EQ(cudaGetLastError(), cudaSuccess) << name;

				const auto mem = counts.convertToMem();
				// The image was made as Int32, so its host copy is viewed as a typed image of
				// int32 values.
				const auto& typed = static_cast<const TypedImage<std::int32_t>&>(*mem);
				for (int z = 0; z < c.z; ++z)
					for (int y = 0; y < c.y; ++y)
						for (int x = 0; x < c.x; ++x)
							ASSERT_EQ(typed.at(x, y, z), 1)
							    << name << ": element (" << x << ", " << y << ", " << z << ") written that often";
			}
		}

		TEST_F(LaunchTest, everyThreadSeesItsOwnIndicesAndTheLaunchExtents)
		{
			const dim3 configurations[][2] = {
			    {dim3(3, 2, 2), dim3(4, 3, 2)},
			    {dim3(5, 1, 1), dim3(32, 1, 1)},
			    {dim3(1, 1, 1), dim3(1, 1, 1)},
			    {dim3(2, 3, 1), dim3(1, 5, 3)},
			};
			for (const auto& configuration : configurations)
			{
				const dim3 grid = configuration[0];
				const dim3 block = configuration[1];
				const std::string name = "grid " + describe(grid) + ", block " + describe(block);
				// One record of 12 int32 (48 bytes) per thread of the grid.
				DeviceBufferImage records(
				    ImageDescriptor(PixelType::Int32, int(grid.x * block.x), int(grid.y * block.y), int(grid.z * block.z), 12));
				// The image is exactly grid times block in each axis, so element (x, y, z) belongs
				// to the thread at global position (x, y, z).
				TestKernels::recordThreads(records.kernelBuffer(), grid, block);
				ASSERT_EQ(cudaGetLastError(), cudaSuccess) << name;

				const auto mem = records.convertToMem();
				const auto& d = mem->descriptor();
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x)
						{
							TestKernels::ThreadRecord r;
							// Each element is 12 int32 values wide; its first bytes are copied
							// into a ThreadRecord.
							std::memcpy(&r, static_cast<const std::int32_t*>(mem->data()) + d.index(x, y, z) * 12, sizeof(r));
							const std::string where = name + " at (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
							                          std::to_string(z) + ")";
							// Thread index is the coordinate modulo the block size and block index
							// the quotient; with block 4x3x2, element (9, 4, 1) comes from thread
							// (1, 1, 1) of block (2, 1, 0).
							ASSERT_EQ(r.thread.x, unsigned(x) % block.x) << where;
							ASSERT_EQ(r.thread.y, unsigned(y) % block.y) << where;
							ASSERT_EQ(r.thread.z, unsigned(z) % block.z) << where;
							ASSERT_EQ(r.block.x, unsigned(x) / block.x) << where;
							ASSERT_EQ(r.block.y, unsigned(y) / block.y) << where;
							ASSERT_EQ(r.block.z, unsigned(z) / block.z) << where;
							ASSERT_TRUE(r.blockSize.x == block.x && r.blockSize.y == block.y && r.blockSize.z == block.z)
							    << where;
							ASSERT_TRUE(r.gridSize.x == grid.x && r.gridSize.y == grid.y && r.gridSize.z == grid.z) << where;
						}
			}
		}

		TEST_F(LaunchTest, anInvalidConfigurationLaunchesNothingAndBecomesTheLastError)
		{
			struct Case
			{
				const char* what;
				dim3 grid, block;
			};
			// The limits are 1024 threads in x and y, 64 in z and 1024 per block in all, and 65535
			// blocks in grid y and z; 32x32x2 breaks only the per-block total.
			const Case cases[] = {
			    {"block x 0", dim3(1), dim3(0, 1, 1)},
			    {"block y 0", dim3(1), dim3(1, 0, 1)},
			    {"block z 0", dim3(1), dim3(1, 1, 0)},
			    {"grid x 0", dim3(0, 1, 1), dim3(1)},
			    {"grid z 0", dim3(1, 1, 0), dim3(1)},
			    {"block x beyond 1024", dim3(1), dim3(1025, 1, 1)},
			    {"block y beyond 1024", dim3(1), dim3(1, 1025, 1)},
			    {"block z beyond 64", dim3(1), dim3(1, 1, 65)},
			    {"2048 threads per block", dim3(1), dim3(32, 32, 2)},
			    {"grid y beyond 65535", dim3(1, 65536, 1), dim3(1)},
			    {"grid z beyond 65535", dim3(1, 1, 65536), dim3(1)},
			};
			DeviceBufferImage counts(ImageDescriptor(PixelType::Int32, 4, 4, 4));
			for (const Case& c : cases)
			{
				TestKernels::countThreads(counts.kernelBuffer(), c.grid, c.block);
				EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration) << c.what;
				EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration) << c.what << ": peek must not reset";
				EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << c.what;
				EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what << ": get must reset";
			}
			const auto mem = counts.convertToMem();
			const auto& typed = static_cast<const TypedImage<std::int32_t>&>(*mem);
			for (std::size_t n = 0; n < typed.size(); ++n)
				ASSERT_EQ(typed.pointer()[n], 0) << "a refused launch ran element " << n;
		}

		TEST_F(LaunchTest, configurationsAtTheDeviceLimitsRun)
		{
			const dim3 blocks[] = {dim3(1024, 1, 1), dim3(1, 1024, 1), dim3(1, 1, 64), dim3(16, 16, 4)};
			// Threads beyond the extents return at once, so a small image serves every block shape.
			DeviceBufferImage counts(ImageDescriptor(PixelType::Int32, 2, 2, 2));
			for (const dim3& block : blocks)
			{
				TestKernels::countThreads(counts.kernelBuffer(), dim3(1), block);
				EXPECT_EQ(cudaGetLastError(), cudaSuccess) << describe(block);
			}
			// Grid y at its limit of 65535 with one thread per block; the last row is checked to
			// prove the final block ran.
			DeviceBufferImage tall(ImageDescriptor(PixelType::Int32, 1, 65535, 1));
			TestKernels::countThreads(tall.kernelBuffer(), dim3(1, 65535, 1), dim3(1));
			EXPECT_EQ(cudaGetLastError(), cudaSuccess);
			const auto mem = tall.convertToMem();
			const auto& typed = static_cast<const TypedImage<std::int32_t>&>(*mem);
			EXPECT_EQ(typed.at(0, 65534), 1);
		}

		TEST_F(LaunchTest, theLastErrorBelongsToTheLaunchingThreadAndOutlivesLaterLaunches)
		{
			DeviceBufferImage counts(ImageDescriptor(PixelType::Int32, 8, 1, 1));
			TestKernels::countThreads(counts.kernelBuffer(), dim3(1), dim3(2048));
			TestKernels::countThreads(counts.kernelBuffer(), dim3(1), dim3(8));

			cudaError_t seenElsewhere = cudaErrorUnknown;
			// A fresh thread has its own last error, which is still cudaSuccess.
			std::thread other([&] { seenElsewhere = cudaPeekAtLastError(); });
			other.join();
			EXPECT_EQ(seenElsewhere, cudaSuccess);
			EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << "a good launch does not clear the error";
		}

		TEST_F(LaunchTest, aKernelLaunchedWithTheTemplateFormComputesSaxpy)
		{
			ImageDescriptor d(PixelType::Float, 19, 11, 3);
			TypedImage<float> x(d), y(d);
			// Values depend on the index, so a misplaced element or swapped operands show.
			for (std::size_t n = 0; n < x.size(); ++n)
			{
				x.pointer()[n] = float(n) * 0.25f - 7.0f;
				y.pointer()[n] = 3.0f - float(n % 13);
			}
			const auto dx = DeviceBufferImage::convertFromMem(x);
			const auto dy = DeviceBufferImage::convertFromMem(y);
			// y is overwritten in place with 1.5 * x + y, which is why the result is read back
			// from dy.
			TestKernels::saxpy(1.5f, dx->kernelBuffer(), dy->kernelBuffer());
			ASSERT_EQ(cudaGetLastError(), cudaSuccess);
			const auto result = dy->convertToMem();
			const auto* r = static_cast<const float*>(result->data());
			for (std::size_t n = 0; n < x.size(); ++n)
				ASSERT_FLOAT_EQ(r[n], 1.5f * x.pointer()[n] + y.pointer()[n]) << "element " << n;
		}

		TEST_F(LaunchTest, thrustDeviceVectorsReachKernels)
		{
			const float3 value = make_float3(0.5f, 1.25f, -0.25f);
			// Each element sums to 0.5 + 1.25 - 0.25 = 1.5, so 1000 elements give 1500.
			EXPECT_FLOAT_EQ(TestKernels::sumOfFilledDeviceVector(1000, value), 1000 * 1.5f);
			EXPECT_EQ(cudaGetLastError(), cudaSuccess);
		}

		// Blocks run in parallel on the OpenMP threads: additions from different blocks to one
		// address must all arrive.
		TEST_F(LaunchTest, atomicAddFromEveryThreadOfManyBlocksSumsExactly)
		{
			const struct
			{
				dim3 grid, block;
			} cases[] = {{dim3(1), dim3(1)}, {dim3(4096), dim3(32)}, {dim3(37, 11, 3), dim3(8, 4, 2)}};
			for (const auto& c : cases)
			{
				// Counted in unsigned long long: the 4096x32 case has 131072 threads and expects
				// 131072 * 131073 / 2 = 8590000128, beyond 32 bits.
				const unsigned long long threads = 1ull * c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
				// Every thread adds its linear index + 1: 1 + 2 + ... + threads.
				EXPECT_EQ(TestKernels::addAtomically(c.grid, c.block), threads * (threads + 1) / 2)
				    << "grid " << describe(c.grid) << ", block " << describe(c.block);
			}
			EXPECT_EQ(cudaGetLastError(), cudaSuccess);
		}
	}
}
