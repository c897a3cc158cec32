#pragma once

#include "support/ProcessorTimeBudget.h"

#include <chrono>

namespace Velquari::Testing
{
	/// Bounds a polling wait for work that other threads of this process do. Within `timeout` on
	/// the wall the wait goes on; past it, it goes on while those threads still spend processor
	/// time, since a loaded machine (or a sanitizer) makes their work slow, not stuck. It ends
	/// when, over one `window`, they spent under a twentieth of it, or when they have spent
	/// `budget` in all since the wait began. The polling thread's own time is left out: polling
	/// (and running the GUI's events) is not the awaited work.
	class WaitBound
	{
	public:
		static constexpr std::chrono::seconds kWindow{10};
		static constexpr std::chrono::minutes kBudget{10};

		explicit WaitBound(std::chrono::milliseconds timeout, std::chrono::milliseconds window = kWindow,
		                   std::chrono::nanoseconds budget = kBudget)
		    : m_wallEnd(Clock::now() + timeout)
		    , m_window(window)
		    , m_budgetEnd(othersTime() + budget)
		{
		}

		/// Whether the wait should give up; called between polls.
		bool over()
		{
			const auto now = Clock::now();
			if (now < m_wallEnd)
				return false;
			const std::chrono::nanoseconds spent = othersTime();
			if (spent >= m_budgetEnd)
				return true;
			if (!m_windowOpen)
			{
				openWindow(now, spent);
				return false;
			}
			if (now - m_windowStart < m_window)
				return false;
			if (spent - m_spentAtWindowStart < m_window / 20)
				return true;
			openWindow(now, spent);
			return false;
		}

	private:
		using Clock = std::chrono::steady_clock;

		/// The processor time of every thread of the process but the calling one.
		static std::chrono::nanoseconds othersTime()
		{
			return processorTimeOfProcess() - processorTimeOfThisThread();
		}

		void openWindow(Clock::time_point now, std::chrono::nanoseconds spent)
		{
			m_windowOpen = true;
			m_windowStart = now;
			m_spentAtWindowStart = spent;
		}

		Clock::time_point m_wallEnd;
		std::chrono::nanoseconds m_window;
		std::chrono::nanoseconds m_budgetEnd;
		bool m_windowOpen = false;
		Clock::time_point m_windowStart;
		std::chrono::nanoseconds m_spentAtWindowStart{0};
	};
}
