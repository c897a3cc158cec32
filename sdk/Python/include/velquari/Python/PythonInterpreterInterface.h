#pragma once

#include <velquari/Lib/Data.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Velquari
{
	/// The host's Python interpreter, as plug-ins use it. Calls may come from any thread; they run
	/// one at a time (each holds Python's global lock for its whole run).
	class PythonInterpreterInterface
	{
	public:
		virtual ~PythonInterpreterInterface() = default;

		/// Runs `code` (statements) in the interpreter's main module, so that names it defines stay
		/// for later calls. Throws std::runtime_error with Python's error text (the exception's type
		/// and message, "ModuleNotFoundError: No module named 'x'") when the code raises.
		virtual void execute(const std::string& code) = 0;

		/// Evaluates the expression `code` in the main module's names plus `variables`, each bound
		/// under its name as a `velquari` object (image sets as `velquari.SharedImageSet`, point
		/// clouds as `velquari.PointCloud`; the main module's own names are not changed). Returns the
		/// result as host data: a tuple or list gives one item per element, anything else one item;
		/// `None` gives a null item. Throws std::runtime_error with Python's error text when the code
		/// raises, and when a variable or a result is of a type that has no counterpart.
		virtual std::vector<std::shared_ptr<Data>> evaluate(const std::string& code,
		                                                    const std::map<std::string, std::shared_ptr<Data>>& variables) = 0;

		/// Raises TimeoutError(`message`) in the code that `thread` runs in `execute` or `evaluate`,
		/// so that the call throws. The exception takes effect when that code next runs Python
		/// instructions: a call blocked in C (a sleep, a long numpy operation) finishes first. Returns
		/// whether `thread` was running code here. Callable from any thread; it never waits for the
		/// global lock (a short-lived thread of its own takes it).
		virtual bool interrupt(std::thread::id thread, const std::string& message) = 0;
	};
}
