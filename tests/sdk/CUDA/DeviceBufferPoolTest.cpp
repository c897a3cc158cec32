/*
 * Checks that the pool counts live activation guards per thread: each guard raises its maker's
 * count while it lives, a new thread starts at zero, and destroying a guard on another thread
 * still restores its maker's count.
 */
#include <velquari/CUDA/DeviceBufferPool.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace Velquari::CUDA
{
	namespace
	{
		TEST(DeviceBufferPoolTest, guardsAreCountedPerThreadWhileTheyLive)
		{
			const int before = DeviceBufferPool::activeGuards();
			{
				DeviceBufferPool::ActivationGuard outer;
				DeviceBufferPool::ActivationGuard inner;
				EXPECT_EQ(DeviceBufferPool::activeGuards(), before + 2);
				std::thread([] { EXPECT_EQ(DeviceBufferPool::activeGuards(), 0); }).join();
			}
			EXPECT_EQ(DeviceBufferPool::activeGuards(), before);
		}

		TEST(DeviceBufferPoolTest, aGuardDestroyedOnAnotherThreadLeavesItsMakersCount)
		{
			const int before = DeviceBufferPool::activeGuards();
			auto guard = std::make_unique<DeviceBufferPool::ActivationGuard>();
			std::thread([&] {
				guard.reset();
				EXPECT_EQ(DeviceBufferPool::activeGuards(), 0);
			}).join();
			EXPECT_EQ(DeviceBufferPool::activeGuards(), before);
		}
	}
}
