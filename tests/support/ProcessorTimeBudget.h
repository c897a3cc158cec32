#pragma once

#include <chrono>
#include <ctime>

namespace Velquari::Testing
{
	/// The processor time spent so far by what `clock` measures (a process or thread clock).
	inline std::chrono::nanoseconds processorTimeOf(clockid_t clock)
	{
		timespec t{};
		::clock_gettime(clock, &t);
		return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
	}

	/// The processor time the whole process has spent so far, all its threads together.
	inline std::chrono::nanoseconds processorTimeOfProcess()
	{
		return processorTimeOf(CLOCK_PROCESS_CPUTIME_ID);
	}

	/// The processor time the calling thread has spent so far.
	inline std::chrono::nanoseconds processorTimeOfThisThread()
	{
		return processorTimeOf(CLOCK_THREAD_CPUTIME_ID);
	}

	/// The processor time every thread of the process but the calling one has spent so far.
	inline std::chrono::nanoseconds processorTimeOfOtherThreads()
	{
		return processorTimeOfProcess() - processorTimeOfThisThread();
	}

	/// Bounds a wait for work of this process by the processor time the whole process spends
	/// meanwhile, not by the time on the wall: a loaded machine makes the work take longer, not
	/// cost more. A wait on something blocked spends nothing and is ended by the test runner's
	/// own timeout instead.
	class ProcessorTimeBudget
	{
	public:
		explicit ProcessorTimeBudget(std::chrono::seconds budget)
		    : m_end(processorTimeOfProcess() + budget)
		{
		}

		bool spent() const { return processorTimeOfProcess() >= m_end; }

	private:
		std::chrono::nanoseconds m_end;
	};
}
