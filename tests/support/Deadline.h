#pragma once

#include "support/ProcessorDemand.h"
#include "support/WaitBound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Velquari::Testing
{
	/// Ends the test program with a message naming the test when the scope it guards is not
	/// left within its timeout: a deadlock fails the run instead of hanging it. (A thread stuck
	/// in a deadlock holds references into the test; there is no safe way to go on.)
	///
	/// The timeouts are generous so that the sanitizer builds, several times slower, rarely reach
	/// them; past its timeout, a process still at work is waited for.
	class Deadline
	{
	public:
		/// Long enough for any stream test under ThreadSanitizer on a loaded machine.
		static constexpr std::chrono::seconds kWholeTest{180};

		explicit Deadline(std::chrono::milliseconds timeout = kWholeTest, std::string what = "the test")
		    : m_what(std::move(what))
		{
			if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
				m_what += std::string(" (") + test->test_suite_name() + "." + test->name() + ")";
			m_watcher = std::thread([this, timeout] {
				std::unique_lock<std::mutex> lock(m_mutex);
				if (m_condition.wait_for(lock, timeout, [&] { return m_left; }))
					return;
				// Past the timeout, a process that still asks for processor time is slow (a loaded
				// machine), not stuck: it is given the time it needs, and the test runner's own
				// timeout still bounds it. One that asked for almost nothing over a window is stuck.
				for (;;)
				{
					const ProcessorDemand before = ProcessorDemand::now();
					if (m_condition.wait_for(lock, kProgressWindow, [&] { return m_left; }))
						return;
					if (ProcessorDemand::now().stalledSince(before, kProgressWindow))
						break;
				}
				std::fprintf(stderr, "Deadlock: %s did not finish within %lld ms\n", m_what.c_str(),
				             static_cast<long long>(timeout.count()));
				std::fflush(stderr);
				std::abort();
			});
		}
		~Deadline()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_left = true;
			}
			m_condition.notify_all();
			m_watcher.join();
		}
		Deadline(const Deadline&) = delete;
		Deadline& operator=(const Deadline&) = delete;

	private:
		/// How long the process is watched for progress once past the timeout.
		static constexpr std::chrono::seconds kProgressWindow{10};

		std::string m_what;
		std::mutex m_mutex;
		std::condition_variable m_condition;
		bool m_left = false;
		std::thread m_watcher;
	};

	/// Calls `f` under a `Deadline` of `timeout` named `what`; returns what `f` returns.
	template <class F>
	decltype(auto) within(std::chrono::milliseconds timeout, const std::string& what, F&& f)
	{
		Deadline deadline(timeout, what);
		return std::forward<F>(f)();
	}

	/// Polls `condition` until it holds; returns whether it held. Gives up when `bound` is over.
	inline bool waitFor(const std::function<bool()>& condition, WaitBound bound)
	{
		while (!condition())
		{
			if (bound.over())
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	/// Polls `condition` until it holds; returns whether it held. Gives up past `timeout` once the
	/// process's other threads have stopped working (see `WaitBound`).
	inline bool waitFor(const std::function<bool()>& condition,
	                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
	{
		return waitFor(condition, WaitBound(timeout));
	}
}
