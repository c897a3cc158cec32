// Address sanitizer builds only: the leak check run at every test program's exit.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <dlfcn.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
	// Threads that each give a thread-local of the small module memory, then stay alive until
	// released, as the GL driver's and the interpreter's threads are when a test program exits.
	class ThreadsHoldingThreadLocals
	{
	public:
		ThreadsHoldingThreadLocals(const void* (*hold)(), int count)
		{
			for (int i = 0; i < count; ++i)
				m_threads.emplace_back([this, hold] {
					const void* block = hold();
					std::unique_lock<std::mutex> lock(m_mutex);
					m_blocks.push_back(reinterpret_cast<std::uintptr_t>(block));
					m_changed.notify_all();
					m_changed.wait(lock, [this] { return m_released; });
				});
			std::unique_lock<std::mutex> lock(m_mutex);
			m_changed.wait(lock, [this, count] { return int(m_blocks.size()) == count; });
		}

		~ThreadsHoldingThreadLocals()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_released = true;
			}
			m_changed.notify_all();
			for (auto& thread : m_threads)
				thread.join();
		}

		int blocksBeginningPastAPageBy(std::uintptr_t offset) const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			int count = 0;
			for (std::uintptr_t block : m_blocks)
				count += block % 4096 == offset;
			return count;
		}

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		std::vector<std::uintptr_t> m_blocks;
		bool m_released = false;
		std::vector<std::thread> m_threads;
	};
}

// The sanitizer runtime of GCC 12 and 13 misread a dynamic TLS block that begins 16 bytes past a
// page boundary, and the leak check's tracer died scanning what it read ("Tracer caught signal
// 11"), which ends the process. The programs of this build carry runtime defaults that avoid it;
// the memory such blocks point to is still seen, not reported as leaked.
TEST(LeakCheckTest, ThreadLocalBlocksAtAPageBoundaryLeaveTheCheckWhole)
{
	void* module = dlopen(SMALL_THREAD_LOCALS_MODULE, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(module, nullptr) << dlerror();
	auto hold = reinterpret_cast<const void* (*)()>(dlsym(module, "holdMemoryInThreadLocal"));
	ASSERT_NE(hold, nullptr) << dlerror();

	ThreadsHoldingThreadLocals threads(hold, 16);
	ASSERT_GT(threads.blocksBeginningPastAPageBy(16), 0)
		<< "no thread-local block began 16 bytes past a page boundary: the case is not made";

	EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
