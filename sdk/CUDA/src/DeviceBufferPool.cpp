/*
 * Counts how many ActivationGuard objects are alive for each thread, in one map shared by the
 * process and guarded by its mutex. A guard adds one to its constructing thread's entry. Its
 * destructor takes one from that same thread's entry, even if it runs elsewhere. activeGuards
 * reads the caller's count.
 */
#include <velquari/CUDA/DeviceBufferPool.h>

#include <mutex>
#include <unordered_map>

namespace Velquari::CUDA
{
	namespace
	{
		struct GuardCounts
		{
			std::mutex mutex;
			std::unordered_map<std::thread::id, int> byThread;
		};
		GuardCounts& guardCounts()
		{
			static GuardCounts instance;
			return instance;
		}
	}

	DeviceBufferPool::ActivationGuard::ActivationGuard() : m_thread(std::this_thread::get_id())
	{
		auto& counts = guardCounts();
		std::lock_guard<std::mutex> lock(counts.mutex);
		++counts.byThread[m_thread];
	}

	DeviceBufferPool::ActivationGuard::~ActivationGuard()
	{
		auto& counts = guardCounts();
		std::lock_guard<std::mutex> lock(counts.mutex);
		const auto it = counts.byThread.find(m_thread);
		// An entry is erased when it reaches zero, so the map holds only threads with live guards;
		// a missing entry is ignored.
		if (it != counts.byThread.end() && --it->second == 0)
			counts.byThread.erase(it);
	}

	int DeviceBufferPool::activeGuards()
	{
		auto& counts = guardCounts();
		std::lock_guard<std::mutex> lock(counts.mutex);
		const auto it = counts.byThread.find(std::this_thread::get_id());
		return it == counts.byThread.end() ? 0 : it->second;
	}
}
