#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace Velquari::Testing
{
	/// A loaded machine in small: the calling thread (and the threads it starts from now on) and
	/// `count` busy child processes share one processor, so that each gets about a `count + 1`-th
	/// of it. Undone (children killed, the thread's processors given back) on destruction.
	class BusyProcessesOnOneProcessor
	{
	public:
		explicit BusyProcessesOnOneProcessor(int count)
		{
			if (::sched_getaffinity(0, sizeof m_processors, &m_processors) != 0)
				throw std::runtime_error("cannot read the thread's processors");
			cpu_set_t one;
			CPU_ZERO(&one);
			for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
				if (CPU_ISSET(cpu, &m_processors))
				{
					CPU_SET(cpu, &one);
					break;
				}
			if (::sched_setaffinity(0, sizeof one, &one) != 0)
				throw std::runtime_error("cannot keep the thread to one processor");
			for (int i = 0; i < count; ++i)
			{
				const pid_t parent = ::getpid();
				const pid_t child = ::fork();
				if (child == 0)
				{
					// Gone with the test, even when it aborts.
					::prctl(PR_SET_PDEATHSIG, SIGKILL);
					if (::getppid() != parent)
						::_exit(0);
					// Each turn writes a volatile: a loop without a side effect may be assumed
					// to end, and an endless one is undefined.
					volatile unsigned long turns = 0;
					for (;;)
						turns = turns + 1;
				}
				if (child > 0)
					m_children.push_back(child);
			}
		}
		~BusyProcessesOnOneProcessor()
		{
			for (const pid_t child : m_children)
				::kill(child, SIGKILL);
			for (const pid_t child : m_children)
				::waitpid(child, nullptr, 0);
			::sched_setaffinity(0, sizeof m_processors, &m_processors);
		}
		BusyProcessesOnOneProcessor(const BusyProcessesOnOneProcessor&) = delete;
		BusyProcessesOnOneProcessor& operator=(const BusyProcessesOnOneProcessor&) = delete;

	private:
		cpu_set_t m_processors;
		std::vector<pid_t> m_children;
	};
}
