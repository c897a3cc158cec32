#include "simulation/PythonCallInThread.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace Velquari::US::Simulation
{
	struct PythonCallInThread::State
	{
		PythonInterpreterInterface* interpreter = nullptr;
		std::string prelude;
		std::string code;
		Variables variables;

		mutable std::mutex mutex;
		std::condition_variable ended;
		bool cancelled = false;
		/// From the last check of `cancelled` before an interpreter call until that call returned:
		/// an interruption must reach the call, which may not have reached the interpreter yet.
		bool inInterpreter = false;
		bool finished = false;
		std::vector<std::shared_ptr<Data>> results;
		std::optional<std::string> error;
	};

	namespace
	{
		constexpr const char* kCancelledBeforeStart = "the call was interrupted before it started";
	}

	PythonCallInThread::PythonCallInThread(PythonInterpreterInterface& interpreter, std::string prelude, std::string code,
	                                       Variables variables)
	    : m_state(std::make_shared<State>())
	{
		m_state->interpreter = &interpreter;
		m_state->prelude = std::move(prelude);
		m_state->code = std::move(code);
		m_state->variables = std::move(variables);
		m_thread = std::thread([state = m_state] {
			std::vector<std::shared_ptr<Data>> results;
			std::optional<std::string> error;
			// Whether the call goes on into the interpreter; checked and recorded at once, so that an
			// interruption either stops it here or is sent to it (see `interrupt`).
			const auto enter = [&state] {
				std::lock_guard<std::mutex> lock(state->mutex);
				state->inInterpreter = !state->cancelled;
				return state->inInterpreter;
			};
			const auto leave = [&state] {
				std::lock_guard<std::mutex> lock(state->mutex);
				state->inInterpreter = false;
			};
			try
			{
				if (!state->prelude.empty() && enter())
				{
					state->interpreter->execute(state->prelude);
					leave();
				}
				if (!enter())
					error = kCancelledBeforeStart;
				else if (!state->code.empty())
					results = state->interpreter->evaluate(state->code, state->variables);
			}
			catch (const std::exception& e)
			{
				error = e.what();
			}
			// The inputs go with the thread's work, also when nobody waits for the results any more.
			Variables().swap(state->variables);
			std::lock_guard<std::mutex> lock(state->mutex);
			state->results = std::move(results);
			state->error = std::move(error);
			state->inInterpreter = false;
			state->finished = true;
			state->ended.notify_all();
		});
	}

	PythonCallInThread::~PythonCallInThread()
	{
		if (finished())
			m_thread.join();
		else
			m_thread.detach();
	}

	bool PythonCallInThread::waitFor(std::chrono::duration<double> limit)
	{
		std::unique_lock<std::mutex> lock(m_state->mutex);
		const auto deadline = std::chrono::steady_clock::now() +
		                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
		return m_state->ended.wait_until(lock, deadline, [this] { return m_state->finished; });
	}

	bool PythonCallInThread::finished() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->finished;
	}

	void PythonCallInThread::interrupt(const std::string& message)
	{
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			if (m_state->finished)
				return;
			m_state->cancelled = true;
			// Not in an interpreter call: the thread stops before the next one.
			if (!m_state->inInterpreter)
				return;
		}
		if (m_state->interpreter->interrupt(m_thread.get_id(), message))
			return;
		// The call has not reached the interpreter yet (it waits for the global lock, or for a
		// processor on a busy machine): tried again until it has or the call returned, on a thread
		// of its own so that the caller does not wait.
		std::thread([state = m_state, thread = m_thread.get_id(), message] {
			std::unique_lock<std::mutex> lock(state->mutex);
			while (state->inInterpreter)
			{
				lock.unlock();
				if (state->interpreter->interrupt(thread, message))
					return;
				lock.lock();
				state->ended.wait_for(lock, std::chrono::milliseconds(1));
			}
		}).detach();
	}

	const std::vector<std::shared_ptr<Data>>& PythonCallInThread::results() const
	{
		return m_state->results;
	}

	const std::optional<std::string>& PythonCallInThread::error() const
	{
		return m_state->error;
	}
}
