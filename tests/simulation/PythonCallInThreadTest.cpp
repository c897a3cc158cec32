#include "simulation/PythonCallInThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace Velquari::US::Simulation
{
	namespace
	{
		/// An interpreter whose `execute` waits at its door until the test opens it (as a call waits
		/// for Python's global lock, or for a processor), then runs until it is interrupted. As with
		/// the real one, `interrupt` reaches only a call that is inside.
		class GatedInterpreter : public PythonInterpreterInterface
		{
		public:
			void execute(const std::string&) override
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				m_atTheDoor = true;
				m_changed.notify_all();
				m_changed.wait(lock, [this] { return m_open; });
				m_inside = std::this_thread::get_id();
				m_changed.notify_all();
				m_changed.wait(lock, [this] { return m_interruption.has_value(); });
				m_inside = std::thread::id();
				throw std::runtime_error("TimeoutError: " + *m_interruption);
			}

			std::vector<std::shared_ptr<Data>> evaluate(const std::string&,
			                                            const std::map<std::string, std::shared_ptr<Data>>&) override
			{
				return {};
			}

			bool interrupt(std::thread::id thread, const std::string& message) override
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (m_inside == std::thread::id() || m_inside != thread)
					return false;
				m_interruption = message;
				m_changed.notify_all();
				return true;
			}

			void waitAtTheDoor()
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				m_changed.wait(lock, [this] { return m_atTheDoor; });
			}
			void open()
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_open = true;
				m_changed.notify_all();
			}
			void waitUntilInside()
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				m_changed.wait(lock, [this] { return m_inside != std::thread::id(); });
			}
			/// Ends a call that no interruption reached, so that the test does not leave it running.
			void end()
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (!m_interruption)
					m_interruption = "ended by the test";
				m_changed.notify_all();
			}

		private:
			std::mutex m_mutex;
			std::condition_variable m_changed;
			bool m_atTheDoor = false;
			bool m_open = false;
			std::thread::id m_inside;
			std::optional<std::string> m_interruption;
		};
	}

	// An interruption ends the call whether it comes while the call runs in the interpreter or while
	// the call, past its own check, still waits to get in (on a busy machine that wait can outlast a
	// time limit).
	TEST(PythonCallInThread, AnInterruptionReachesTheCallWhereverItIs)
	{
		for (const bool inside : {true, false})
		{
			SCOPED_TRACE(inside ? "interrupted inside the interpreter" : "interrupted at the interpreter's door");
			GatedInterpreter interpreter;
			PythonCallInThread call(interpreter, "import time", std::string(), PythonCallInThread::Variables());
			interpreter.waitAtTheDoor();
			if (inside)
			{
				interpreter.open();
				interpreter.waitUntilInside();
			}
			call.interrupt("past the time limit");
			interpreter.open();
			const bool ended = call.waitFor(std::chrono::seconds(60));
			EXPECT_TRUE(ended) << "the interruption did not reach the call";
			if (!ended)
			{
				interpreter.end();
				ASSERT_TRUE(call.waitFor(std::chrono::seconds(60)));
			}
			ASSERT_TRUE(call.error().has_value());
			EXPECT_EQ(*call.error(), "TimeoutError: past the time limit");
		}
	}
}
