#pragma once

#include "support/ProcessorDemand.h"
#include "support/ProcessorTimeBudget.h"

#include <chrono>

namespace Velquari::Testing
{
	/// Bounds a polling wait for work that other threads of this process do. Within `timeout` on
	/// the wall the wait goes on; past it, it goes on while those threads still ask for processor
	/// time (`ProcessorDemand`), since a loaded machine (or a sanitizer) makes their work slow,
	/// not stuck. It ends when, over one `window`, they asked for under a twentieth of it, or
	/// when they have spent `budget` of processor time in all since the wait began. The polling
	/// thread is left out: polling (and running the GUI's events) is not the awaited work.
	class WaitBound
	{
	public:
		static constexpr std::chrono::seconds kWindow{10};
		static constexpr std::chrono::minutes kBudget{10};

		explicit WaitBound(std::chrono::milliseconds timeout, std::chrono::milliseconds window = kWindow,
		                   std::chrono::nanoseconds budget = kBudget)
		    : m_wallEnd(Clock::now() + timeout)
		    , m_window(window)
		    , m_budgetEnd(processorTimeOfOtherThreads() + budget)
		{
		}

		/// Whether the wait should give up; called between polls.
		bool over()
		{
			const auto now = Clock::now();
			if (now < m_wallEnd)
				return false;
			if (processorTimeOfOtherThreads() >= m_budgetEnd)
				return true;
			if (!m_windowOpen)
			{
				openWindow(now);
				return false;
			}
			if (now - m_windowStart < m_window)
				return false;
			if (ProcessorDemand::now(kOthers).stalledSince(m_demandAtWindowStart, m_window))
				return true;
			openWindow(now);
			return false;
		}

	private:
		using Clock = std::chrono::steady_clock;

		void openWindow(Clock::time_point now)
		{
			m_windowOpen = true;
			m_windowStart = now;
			m_demandAtWindowStart = ProcessorDemand::now(kOthers);
		}

		static constexpr ProcessorDemand::Threads kOthers = ProcessorDemand::Threads::AllButTheCallingOne;

		Clock::time_point m_wallEnd;
		std::chrono::nanoseconds m_window;
		std::chrono::nanoseconds m_budgetEnd;
		bool m_windowOpen = false;
		Clock::time_point m_windowStart;
		ProcessorDemand m_demandAtWindowStart;
	};
}
