#pragma once

#include <velquari/Lib/Data.h>
#include <velquari/Python/PythonInterpreterInterface.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::US::Simulation
{
	/// One `evaluate` of the embedded interpreter on a thread of its own, so that its caller can give
	/// up after a time limit instead of waiting for code that never returns.
	///
	/// A call that is given up on is interrupted through the interpreter and left to end on its own:
	/// code that runs Python instructions ends at once, a call blocked in C when it returns. Until then
	/// `finished` stays false; the thread holds everything it uses, so this object may go first.
	class PythonCallInThread
	{
	public:
		using Variables = std::map<std::string, std::shared_ptr<Data>>;

		/// Starts `interpreter.execute(prelude)`, then `interpreter.evaluate(code, variables)` (not when
		/// `code` is empty: statements alone, such as an import, go in `prelude`). The interpreter
		/// must outlive the call.
		PythonCallInThread(PythonInterpreterInterface& interpreter, std::string prelude, std::string code,
		                   Variables variables);
		/// Joins a finished call; leaves one that still runs to end on its own.
		~PythonCallInThread();
		PythonCallInThread(const PythonCallInThread&) = delete;
		PythonCallInThread& operator=(const PythonCallInThread&) = delete;

		/// Waits until the call ended or `limit` passed; whether it ended.
		bool waitFor(std::chrono::duration<double> limit);
		/// Whether the call ended (with results or an error).
		bool finished() const;
		/// Interrupts the call with TimeoutError(`message`) (see PythonInterpreterInterface::interrupt);
		/// a call that has not started Python code yet does not start it.
		void interrupt(const std::string& message);

		/// After the call ended: what `evaluate` returned, or the text of what it threw.
		const std::vector<std::shared_ptr<Data>>& results() const;
		const std::optional<std::string>& error() const;

	private:
		struct State;
		std::shared_ptr<State> m_state;
		std::thread m_thread;
	};
}
