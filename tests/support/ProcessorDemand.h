#pragma once

#include "support/ProcessorTimeBudget.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace Velquari::Testing
{
	/// What the process's threads have asked of the processors so far: the processor time they
	/// spent and the time they waited on a run queue for it. It tells a process slowed by a loaded
	/// machine (it spends little, but waits to run) from a blocked one (it does neither): the
	/// processor time alone cannot, since at a load of ten times the cores a working thread gets a
	/// tenth of a processor.
	class ProcessorDemand
	{
	public:
		enum class Threads
		{
			All,
			AllButTheCallingOne,
		};

		/// The demand so far, of every thread or of all but the calling one.
		static ProcessorDemand now(Threads threads = Threads::All)
		{
			ProcessorDemand demand;
			const pid_t caller = ::gettid();
			demand.m_processorTime =
			    threads == Threads::All ? processorTimeOfProcess() : processorTimeOfOtherThreads();
			if (DIR* tasks = ::opendir("/proc/self/task"))
			{
				while (const dirent* entry = ::readdir(tasks))
				{
					const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
					if (tid <= 0 || (threads == Threads::AllButTheCallingOne && tid == caller))
						continue;
					demand.m_runQueueWaits[tid] = runQueueWaitOf(tid);
				}
				::closedir(tasks);
			}
			return demand;
		}

		/// The demand since `earlier`: processor time spent, plus run-queue wait of the threads
		/// alive now (a thread that ended meanwhile leaves its processor time, not its wait).
		std::chrono::nanoseconds since(const ProcessorDemand& earlier) const
		{
			std::chrono::nanoseconds demand = m_processorTime - earlier.m_processorTime;
			for (const auto& [tid, wait] : m_runQueueWaits)
			{
				// A thread id seen before with a longer wait is a new thread that reuses it.
				const auto before = earlier.m_runQueueWaits.find(tid);
				const bool sameThread = before != earlier.m_runQueueWaits.end() && before->second <= wait;
				demand += sameThread ? wait - before->second : wait;
			}
			return demand;
		}

		/// Whether, over the `window` since `earlier`, the threads asked for under a twentieth of
		/// it: blocked, not slow.
		bool stalledSince(const ProcessorDemand& earlier, std::chrono::nanoseconds window) const
		{
			return since(earlier) < window / 20;
		}

	private:
		/// The time thread `tid` of this process has waited on a run queue (the second field of
		/// its schedstat); zero when it has ended or the kernel does not say.
		static std::chrono::nanoseconds runQueueWaitOf(pid_t tid)
		{
			const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
			unsigned long long running = 0, waiting = 0;
			if (std::FILE* file = std::fopen(path.c_str(), "r"))
			{
				if (std::fscanf(file, "%llu %llu", &running, &waiting) != 2)
					waiting = 0;
				std::fclose(file);
			}
			return std::chrono::nanoseconds(waiting);
		}

		std::chrono::nanoseconds m_processorTime{0};
		std::map<pid_t, std::chrono::nanoseconds> m_runQueueWaits;
	};
}
