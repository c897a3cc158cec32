/*
 * Checks how computeLaunchConfiguration chooses a block and grid from the element extents and
 * device limits (warp size, threads per block, per-axis thread maximum, blocks per
 * multiprocessor). It compares the choices with a worked table for fixed limits and for device 0,
 * then covers small, clamped, unusable and huge inputs. gridSize, holdsNoElements,
 * ensureCudaContext and reportLaunchError are tested on their own. In every case shown, each grid
 * axis is the ceiling of the extent over the block.
 */
#include "processing/gpu/LaunchConfiguration.h"

#include "support/LogCapture.h"

#include <velquari/CUDA/Driver.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/CUDA/Testing.h>
#include <velquari/Core/Log.h>

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		std::string text(const Eigen::Vector3i& v)
		{
			std::ostringstream s;
			s << "(" << v.x() << ", " << v.y() << ", " << v.z() << ")";
			return s.str();
		}

		/// The device of the worked table: W 32, T 1024, M (1024, 1024, 64), B 16.
		LaunchLimits tableLimits() { return LaunchLimits{32, 1024, {1024, 1024, 64}, 16}; }

		// One expected result: the block and grid that the given extents must produce.
		struct SizingCase
		{
			Eigen::Vector3i extents;
			Eigen::Vector3i block;
			Eigen::Vector3i grid;
		};

		void expectSizing(const SizingCase& c, const LaunchConfiguration& got, const std::string& context)
		{
			EXPECT_EQ(got.block, c.block) << context << ": extents " << text(c.extents) << " gave block "
			                              << text(got.block) << ", expected " << text(c.block);
			EXPECT_EQ(got.grid, c.grid) << context << ": extents " << text(c.extents) << " gave grid "
			                            << text(got.grid) << ", expected " << text(c.grid);
		}

		// The table is built once as a function-local static and shared by the table, device-0 and
		// unusable-limits tests.
		const std::vector<SizingCase>& workedTable()
		{
			static const std::vector<SizingCase> cases = {
			    {{512, 512, 1}, {32, 32, 1}, {16, 16, 1}}, {{128, 2048, 1}, {8, 128, 1}, {16, 16, 1}},
			    {{100, 1, 1}, {32, 1, 1}, {4, 1, 1}},      {{3, 5, 1}, {3, 5, 1}, {1, 1, 1}},
			    {{1000, 3, 1}, {256, 1, 1}, {4, 3, 1}},    {{64, 1, 128}, {16, 1, 32}, {4, 1, 4}},
			};
			return cases;
		}

		TEST(LaunchConfigurationTest, reproducesTheWorkedTable)
		{
			for (const SizingCase& c : workedTable())
				expectSizing(c, computeLaunchConfiguration(c.extents, tableLimits()), "table limits");
		}

		TEST(LaunchConfigurationTest, queriesDeviceZeroWhoseLimitsAreThoseOfTheTable)
		{
			cudaDeviceProp properties{};
			// These assertions stop the test on a device whose limits differ from the table,
			// before any sizing is compared.
			ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
			ASSERT_EQ(properties.warpSize, 32);
			ASSERT_EQ(properties.maxThreadsPerBlock, 1024);
			ASSERT_EQ(properties.maxBlocksPerMultiProcessor, 16);
			for (const SizingCase& c : workedTable())
				expectSizing(c, computeLaunchConfiguration(c.extents), "device 0");
		}

		TEST(LaunchConfigurationTest, sizesSmallAndBarelyLargerExtents)
		{
			const std::vector<SizingCase> cases = {
			    // At most a warp: one block equal to the extents.
			    {{32, 1, 1}, {32, 1, 1}, {1, 1, 1}},
			    {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
			    {{2, 4, 4}, {2, 4, 4}, {1, 1, 1}},
			    // One more than a warp: the grid still covers every element.
			    {{33, 1, 1}, {32, 1, 1}, {2, 1, 1}},
			    // Odd remainders grow only when no even one can: y (even) grows before x (odd, larger).
			    {{63, 4, 1}, {8, 4, 1}, {8, 1, 1}},
			    // Equal remainders grow x before y before z: 2 x 2 x 2 -> (2, 1, 1), (2, 2, 1), (2, 2, 2), then x again.
			    {{64, 64, 64}, {16, 8, 8}, {4, 8, 8}},
			};
			for (const SizingCase& c : cases)
				expectSizing(c, computeLaunchConfiguration(c.extents, tableLimits()), "table limits");
		}

		TEST(LaunchConfigurationTest, neverGrowsABlockAxisBeyondTheDeviceLimit)
		{
			LaunchLimits limits = tableLimits();
			// The caps are below the warp size, so the block cannot reach 32 threads.
			limits.maxThreadsDim = {4, 2, 1};
			// No axis can grow any more: the loop ends below the warp size.
			expectSizing({{100, 100, 1}, {4, 2, 1}, {25, 50, 1}},
			             computeLaunchConfiguration({100, 100, 1}, limits), "maxThreadsDim (4, 2, 1)");
			// z may not grow at all with a z limit of 1; x and y grow (on remainders of 1) to their limits.
			expectSizing({{1, 1, 1000}, {4, 2, 1}, {1, 1, 1000}},
			             computeLaunchConfiguration({1, 1, 1000}, limits), "maxThreadsDim (4, 2, 1)");
		}

		TEST(LaunchConfigurationTest, aThreadLimitDivisibleByThreeAllowsAThird)
		{
			LaunchLimits limits = tableLimits();
			// With 768 threads the block stops at 256 = 16 x 16, and 512 / 16 gives a 32 x 32
			// grid.
			limits.maxThreadsPerBlock = 768;  // limit 256
			expectSizing({{512, 512, 1}, {16, 16, 1}, {32, 32, 1}}, computeLaunchConfiguration({512, 512, 1}, limits),
			             "T 768");
			limits.maxThreadsPerBlock = 1000;  // not divisible by 3: limit 1000
			expectSizing({{512, 512, 1}, {32, 16, 1}, {16, 32, 1}}, computeLaunchConfiguration({512, 512, 1}, limits),
			             "T 1000: the block stops at 512, since 1024 threads could not be launched");
		}

		TEST(LaunchConfigurationTest, aDeviceWithoutPropertiesIsSizedWithTheDefaultLimits)
		{
			// Both broken sets below still reproduce the worked table, so unusable limits fall
			// back to defaults that size these cases like the table limits.
			const LaunchLimits defaults;
			ASSERT_TRUE(defaults.isUsable());
			LaunchLimits zeroed{0, 0, {0, 0, 0}, 0};
			LaunchLimits negative{-32, 1024, {1024, -1, 64}, 16};
			for (const LaunchLimits& broken : {zeroed, negative})
			{
				EXPECT_FALSE(broken.isUsable());
				for (const SizingCase& c : workedTable())
					expectSizing(c, computeLaunchConfiguration(c.extents, broken), "unusable limits");
			}
#if VELQUARI_CUDA_CPU
			{
				// The property query fails while this object is in scope.
				const CUDA::Testing::ScopedDevicePropertiesUnavailable unavailable;
				for (const SizingCase& c : workedTable())
					expectSizing(c, computeLaunchConfiguration(c.extents), "failed property query");
				// The failed query is not left behind as the thread's error for the next launch to report.
				EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
			}
#endif
		}

		TEST(LaunchConfigurationTest, hugeLimitsAndExtentsEndWithoutOverflow)
		{
			// Every limit is INT_MAX, except one block per multiprocessor.
			const LaunchLimits huge{INT_MAX, INT_MAX, {INT_MAX, INT_MAX, INT_MAX}, 1};
			const LaunchConfiguration c = computeLaunchConfiguration({INT_MAX, INT_MAX, 3}, huge);
			// The block doubles towards a warp of 2^31 - 1 threads until another doubling would pass
			// the threads per block.
			const long long threads = (long long)c.block.x() * c.block.y() * c.block.z();
			EXPECT_EQ(threads, 1ll << 30) << text(c.block);
			// The grid is compared with gridSize of the chosen block rather than with fixed
			// numbers.
			EXPECT_EQ(c.grid, gridSize({INT_MAX, INT_MAX, 3}, c.block));
		}

		TEST(LaunchConfigurationTest, extentsBelowOneCountAsOne)
		{
			// The extents 0 and -5 are treated as 1, which gives a single one-thread block.
			expectSizing({{0, -5, 1}, {1, 1, 1}, {1, 1, 1}}, computeLaunchConfiguration({0, -5, 1}, tableLimits()),
			             "empty extents");
		}

		TEST(LaunchConfigurationTest, extentsBelowOneOnAnyAxisHoldNoElements)
		{
			// Each case pairs very large extents with one axis at or below zero, showing that the
			// one axis alone makes the image empty.
			for (const Eigen::Vector3i& extents : {Eigen::Vector3i(0, 2147483647, 300), Eigen::Vector3i(2147483647, 0, 300),
			                                       Eigen::Vector3i(65536, 2147483647, 0), Eigen::Vector3i(-1, 4, 4)})
				EXPECT_TRUE(holdsNoElements(extents)) << extents.transpose();
			for (const Eigen::Vector3i& extents : {Eigen::Vector3i(1, 1, 1), Eigen::Vector3i(2147483647, 1, 1)})
				EXPECT_FALSE(holdsNoElements(extents)) << extents.transpose();
		}

		TEST(LaunchConfigurationTest, gridSizeCoversTheExtentsPerAxis)
		{
			// 100 / 32 rounds up to 4, 65 / 64 to 2, and 7 / 8 to 1.
			EXPECT_EQ(gridSize({512, 100, 1}, {32, 32, 1}), Eigen::Vector3i(16, 4, 1));
			EXPECT_EQ(gridSize({1, 33, 65}, {1, 32, 64}), Eigen::Vector3i(1, 2, 2));
			EXPECT_EQ(gridSize({7, 7, 7}, {8, 8, 8}), Eigen::Vector3i(1, 1, 1));
		}

#if VELQUARI_CUDA_CPU
		TEST(LaunchConfigurationTest, ensureCudaContextRetainsThePrimaryContextOnlyWithoutACurrentOne)
		{
			// The test runs on its own thread so that clearing the current context affects only
			// that thread.
			std::thread([] {
				CUDA::Testing::clearCurrentContext();
				const long long before = CUDA::Testing::primaryContextRetainCount();
				ensureCudaContext();
				EXPECT_EQ(CUDA::Testing::primaryContextRetainCount(), before + 1);
				CUcontext context = nullptr;
				ASSERT_EQ(cuCtxGetCurrent(&context), CUDA_SUCCESS);
				EXPECT_NE(context, nullptr);

				// A current context: nothing more happens.
				ensureCudaContext();
				ensureCudaContext();
				EXPECT_EQ(CUDA::Testing::primaryContextRetainCount(), before + 1);

				// A failed query counts as no context.
				const CUDA::Testing::ScopedContextQueryFailure failure;
				// A failed query is treated as no context, so the primary context is retained
				// again.
				ensureCudaContext();
				EXPECT_EQ(CUDA::Testing::primaryContextRetainCount(), before + 2);
			}).join();
		}
#endif

		TEST(LaunchConfigurationTest, reportLaunchErrorNamesTheKernelAndKeepsOrClearsTheError)
		{
			struct Logged
			{
				int level;
				std::string category, message, file;
			};
			std::vector<Logged> logged;
			const int previousLevel = Log::g_globalLevel;
			// Level 0 lets every message through. The previous sink and level are put back before
			// the captured entries are checked.
			Log::g_globalLevel = 0;
			const Log::Sink previous = Log::setSink(
			    [&](int level, const std::string& category, const std::string& message, const std::string& file, int) {
				    logged.push_back({level, category, message, file});
			    });

			// This clears any error left by earlier tests, so the first call sees success and logs
			// nothing.
			cudaGetLastError();
			EXPECT_FALSE(reportLaunchError("someKernel<float>"));
			EXPECT_TRUE(logged.empty());

			// An impossible allocation leaves an error, like a failed launch.
			void* p = nullptr;
			// Asking for half the size_t range fails and leaves a pending runtime error.
			ASSERT_NE(cudaMalloc(&p, ~std::size_t(0) / 2), cudaSuccess);
			EXPECT_TRUE(reportLaunchError("someKernel<float>", LastErrorQuery::Peek));
			EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation) << "Peek leaves the error set";
			EXPECT_TRUE(reportLaunchError("otherKernel<short>", LastErrorQuery::Get));
			EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "Get clears it";

			Log::setSink(previous);
			Log::g_globalLevel = previousLevel;
			ASSERT_EQ(logged.size(), 2u);
			for (const Logged& l : logged)
			{
				EXPECT_EQ(l.level, 4);
				EXPECT_EQ(l.category, "CUDA");
				EXPECT_EQ(l.message, "CUDA error cudaErrorMemoryAllocation (2): out of memory");
			}
			// The kernel name given to reportLaunchError arrives in the file field of the log
			// call.
			EXPECT_EQ(logged[0].file, "someKernel<float>");
			EXPECT_EQ(logged[1].file, "otherKernel<short>");
		}
	}
}
