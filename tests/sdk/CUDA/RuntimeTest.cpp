/*
 * Under the CPU build only, checks the runtime behind the CUDA API calls. The tests cover the
 * single CPU device and its reported limits, refusal of other devices and null arguments, and
 * device allocations that are 256-byte aligned, counted and freed once. They also cover pitched
 * rows on 64-byte multiples, pitched copies and fills, error names and descriptions, and
 * synchronisation. A failing call also becomes the thread's last error, so tests end by reading it
 * back, and the fixture requires each test to start with none pending. Under AddressSanitizer, row
 * padding and bytes past an allocation are poisoned.
 */
#include <velquari/CUDA/Config.h>

#if VELQUARI_CUDA_CPU
#include <velquari/CUDA/Runtime.h>
#include <velquari/CUDA/Testing.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace Velquari::CUDA
{
	namespace
	{
		class CpuRuntimeTest : public ::testing::Test
		{
		protected:
			void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess) << "an earlier test left an error"; }
		};

		TEST_F(CpuRuntimeTest, theCpuDeviceReportsItsLimits)
		{
			cudaDeviceProp prop;
			ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
			EXPECT_EQ(prop.warpSize, 32);
			EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
			EXPECT_EQ(prop.maxThreadsDim[0], 1024);
			EXPECT_EQ(prop.maxThreadsDim[1], 1024);
			EXPECT_EQ(prop.maxThreadsDim[2], 64);
			EXPECT_EQ(prop.maxGridSize[0], 2147483647);
			EXPECT_EQ(prop.maxGridSize[1], 65535);
			EXPECT_EQ(prop.maxGridSize[2], 65535);
			EXPECT_EQ(prop.maxBlocksPerMultiProcessor, 16);
			EXPECT_GE(prop.multiProcessorCount, 1);
			EXPECT_GT(prop.totalGlobalMem, 0u);
			EXPECT_STREQ(prop.name, "Velquari CPU device");

			int count = 0;
			EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
			EXPECT_EQ(count, 1);
		}

		TEST_F(CpuRuntimeTest, aDeviceWithoutPropertiesLeavesTheStructZeroed)
		{
			cudaDeviceProp prop;
			// Filling with 0x5a first shows that the failing call clears every byte, not only the
			// fields it would set.
			std::memset(&prop, 0x5a, sizeof(prop));
			{
				// The guard makes property queries fail only for its scope.
				Testing::ScopedDevicePropertiesUnavailable noProperties;
				EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaErrorNoDevice);
			}
			const auto* bytes = reinterpret_cast<const unsigned char*>(&prop);
			for (std::size_t n = 0; n < sizeof(prop); ++n)
				ASSERT_EQ(bytes[n], 0) << "byte " << n;
			EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);

			EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess) << "the hook ends with its scope";
			EXPECT_EQ(prop.warpSize, 32);
		}

		TEST_F(CpuRuntimeTest, otherDevicesAndNullArgumentsAreRefused)
		{
			cudaDeviceProp prop;
			EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
			EXPECT_EQ(cudaGetDeviceProperties(&prop, -1), cudaErrorInvalidDevice);
			EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
			EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 4), cudaErrorInvalidValue);
			EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the last error is the latest";
		}

		TEST_F(CpuRuntimeTest, deviceMemoryIsAlignedCountedAndFreedOnce)
		{
			// The count is taken relative to what is already live when the test starts.
			const std::size_t live = Testing::liveAllocationCount();
			float* p = nullptr;
			ASSERT_EQ(cudaMalloc(&p, 1000 * sizeof(float)), cudaSuccess);
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
			EXPECT_EQ(Testing::liveAllocationCount(), live + 1);

			// Seeded non-null so the test sees that a zero-byte allocation succeeds and sets the
			// pointer to null.
			void* empty = reinterpret_cast<void*>(1);
			EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
			EXPECT_EQ(empty, nullptr);

			EXPECT_EQ(cudaFree(p), cudaSuccess);
			EXPECT_EQ(Testing::liveAllocationCount(), live);
			EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue) << "a second free is refused, not a crash";
			int onStack = 0;
			// A pointer not from cudaMalloc is refused, while freeing null succeeds and does
			// nothing.
			EXPECT_EQ(cudaFree(&onStack), cudaErrorInvalidValue);
			EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
			// The refused frees leave cudaErrorInvalidValue even after the later successful free
			// of null.
			EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
		}

		TEST_F(CpuRuntimeTest, moreThanTheMachineHoldsIsAnAllocationError)
		{
			void* p = reinterpret_cast<void*>(1);
			// Half the address space cannot be allocated, and the output pointer is reset to null.
			EXPECT_EQ(cudaMalloc(&p, std::numeric_limits<std::size_t>::max() / 2), cudaErrorMemoryAllocation);
			EXPECT_EQ(p, nullptr);
			std::size_t pitch = 0;
			// 2^40 rows of 2^40 bytes are far beyond any memory, so the pitched allocation fails
			// the same way.
			EXPECT_EQ(cudaMallocPitch(&p, &pitch, std::size_t(1) << 40, std::size_t(1) << 40), cudaErrorMemoryAllocation);
			EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
		}

		TEST_F(CpuRuntimeTest, pitchedRowsStartAtMultiplesOf64Bytes)
		{
			// The checks below pin the pitch to the width rounded up to 64: 1, 63 and 64 give 64,
			// 65 gives 128 and 300 gives 320.
			for (const std::size_t width : {std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(65), std::size_t(300)})
			{
				void* p = nullptr;
				std::size_t pitch = 0;
				ASSERT_EQ(cudaMallocPitch(&p, &pitch, width, 3), cudaSuccess) << width;
				EXPECT_EQ(pitch % 64, 0u) << width;
				EXPECT_GE(pitch, width);
				EXPECT_LT(pitch, width + 64);
				EXPECT_EQ(cudaFree(p), cudaSuccess);
			}
		}

#if defined(__SANITIZE_ADDRESS__)
		// A kernel that reads past its row or its buffer must be reported, not read the padding.
		TEST_F(CpuRuntimeTest, underAddressSanitizerOnlyTheElementsOfAnAllocationMayBeTouched)
		{
			void* p = nullptr;
			std::size_t pitch = 0;
			ASSERT_EQ(cudaMallocPitch(&p, &pitch, 100, 3), cudaSuccess);
			auto* bytes = static_cast<char*>(p);
			for (std::size_t row = 0; row < 3; ++row)
			{
				// The 100 element bytes of each row are unpoisoned, and the padding behind them is
				// poisoned from its first byte.
				EXPECT_EQ(__asan_region_is_poisoned(bytes + row * pitch, 100), nullptr) << row;
				EXPECT_EQ(__asan_region_is_poisoned(bytes + row * pitch + 100, pitch - 100), bytes + row * pitch + 100)
				    << row;
			}
			// A fill of exactly the element bytes stays clear of the poisoned padding.
			ASSERT_EQ(cudaMemset2D(p, pitch, 7, 100, 3), cudaSuccess);
			EXPECT_EQ(cudaFree(p), cudaSuccess);

			ASSERT_EQ(cudaMalloc(&p, 10), cudaSuccess);
			bytes = static_cast<char*>(p);
			EXPECT_EQ(__asan_region_is_poisoned(bytes, 10), nullptr);
			// A plain 10-byte allocation is poisoned from byte 10 on.
			EXPECT_TRUE(__asan_address_is_poisoned(bytes + 10));
			EXPECT_EQ(cudaFree(p), cudaSuccess);
		}
#endif

		TEST_F(CpuRuntimeTest, copiesAndFillsHonourPitchesAndCheckTheirArguments)
		{
			// Two rows of 3 bytes, copied from pitch 4 to pitch 5: the padding stays untouched.
			const unsigned char source[8] = {1, 2, 3, 90, 4, 5, 6, 91};
			unsigned char target[10];
			std::memset(target, 0xee, sizeof(target));
			ASSERT_EQ(cudaMemcpy2D(target, 5, source, 4, 3, 2, cudaMemcpyHostToDevice), cudaSuccess);
			const unsigned char expected[10] = {1, 2, 3, 0xee, 0xee, 4, 5, 6, 0xee, 0xee};
			EXPECT_EQ(std::memcmp(target, expected, sizeof(target)), 0);

			// The 2-byte fill of 2 rows uses target pitch 5, so only bytes 0, 1, 5 and 6 change.
			ASSERT_EQ(cudaMemset2D(target, 5, 7, 2, 2), cudaSuccess);
			const unsigned char filled[10] = {7, 7, 3, 0xee, 0xee, 7, 7, 6, 0xee, 0xee};
			EXPECT_EQ(std::memcmp(target, filled, sizeof(target)), 0);

			// A target pitch of 2 is narrower than the 3-byte rows and is refused.
			EXPECT_EQ(cudaMemcpy2D(target, 2, source, 4, 3, 2, cudaMemcpyDefault), cudaErrorInvalidPitchValue);
			// A copy kind outside the enumeration is refused.
			EXPECT_EQ(cudaMemcpy(target, source, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
			EXPECT_EQ(cudaMemcpy(nullptr, source, 4, cudaMemcpyDefault), cudaErrorInvalidValue);
			EXPECT_EQ(cudaMemset(nullptr, 0, 4), cudaErrorInvalidValue);
			EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDefault), cudaSuccess) << "nothing to copy";
			// The zero-length null copy succeeds without clearing the earlier
			// cudaErrorInvalidValue.
			EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

			float values[3] = {1.0f, 2.0f, 3.0f};
			float copy[3] = {};
			// Every direction, the device ones included, accepts plain stack arrays at both ends.
			for (const cudaMemcpyKind kind : {cudaMemcpyHostToHost, cudaMemcpyHostToDevice, cudaMemcpyDeviceToHost,
			                                  cudaMemcpyDeviceToDevice, cudaMemcpyDefault})
			{
				std::memset(copy, 0, sizeof(copy));
				ASSERT_EQ(cudaMemcpy(copy, values, sizeof(values), kind), cudaSuccess) << int(kind);
				EXPECT_EQ(std::memcmp(copy, values, sizeof(values)), 0) << int(kind);
			}
		}

		TEST_F(CpuRuntimeTest, errorsHaveCudasNamesAndDescriptions)
		{
			struct Case
			{
				cudaError_t error;
				const char* name;
				const char* text;
			};
			// Codes without a name get the same text for both name and description.
			const Case cases[] = {
			    {cudaSuccess, "cudaSuccess", "no error"},
			    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
			    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
			    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
			    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
			    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
			    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
			    {static_cast<cudaError_t>(1000), "unrecognized error code", "unrecognized error code"},
			};
			for (const Case& c : cases)
			{
				EXPECT_STREQ(cudaGetErrorName(c.error), c.name) << int(c.error);
				EXPECT_STREQ(cudaGetErrorString(c.error), c.text) << int(c.error);
			}
		}

		TEST_F(CpuRuntimeTest, synchronisationReportsNothingWhenNothingFailed)
		{
			EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
			EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
		}
	}
}
#endif
