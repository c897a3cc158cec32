#include <velquari/Python/PythonPlugin.h>

#include "Conversions.h"

#include <velquari/Core/Log.h>

#include <pybind11/embed.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace py = pybind11;

/// The built-in module `velquari` (VelquariModule.cpp).
extern "C" PyObject* PyInit_velquari();

namespace Velquari
{
	namespace
	{
		// Puts an activated virtual environment's site-packages first on the import path.
		constexpr const char* virtualEnvironmentSetup = R"(
import os, site, sys
venv = os.environ.get('VIRTUAL_ENV')
if venv:
    packages = os.path.join(venv, 'lib', 'python%d.%d' % sys.version_info[:2], 'site-packages')
    if os.path.isdir(packages):
        site.addsitedir(packages)
        sys.path.remove(packages)
        sys.path.insert(0, packages)
)";

		/// Starts CPython once per process and leaves it running (see PythonPlugin); afterwards the
		/// GIL is free, so every call takes it for its own run. Throws std::runtime_error.
		void startPython()
		{
			static std::mutex mutex;
			std::lock_guard<std::mutex> lock(mutex);
			if (Py_IsInitialized())
				return;
#if defined(__SANITIZE_ADDRESS__)
			// Python's own allocator keeps objects in arenas that LeakSanitizer does not scan, so every
			// object only they reach would count as leaked: under AddressSanitizer, objects come from malloc.
			PyPreConfig preConfig;
			PyPreConfig_InitPythonConfig(&preConfig);
			preConfig.allocator = PYMEM_ALLOCATOR_MALLOC;
			const PyStatus preStatus = Py_PreInitialize(&preConfig);
			if (PyStatus_Exception(preStatus))
				throw std::runtime_error(preStatus.err_msg ? preStatus.err_msg : "Python could not be configured");
#endif
			if (PyImport_AppendInittab("velquari", &PyInit_velquari) != 0)
				throw std::runtime_error("The module velquari could not be registered");
			PyConfig config;
			PyConfig_InitPythonConfig(&config);
			config.install_signal_handlers = 0;
			config.parse_argv = 0;
			// Told which executable it runs as, CPython finds that installation's standard library
			// instead of searching PATH for "python3".
			PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, VELQUARI_PYTHON_EXECUTABLE);
			if (PyStatus_Exception(status))
			{
				PyConfig_Clear(&config);
				throw std::runtime_error(status.err_msg ? status.err_msg : "Python could not be configured");
			}
			py::initialize_interpreter(&config, 0, nullptr, false);
			// pybind11 sets up its process-wide state at its first use and records the thread state
			// of that thread as the one it has. Were that a later caller's thread, the record would
			// outlive the temporary thread state it took, and that thread's next call would crash.
			py::detail::get_internals();
			try
			{
				py::dict names;
				py::exec(virtualEnvironmentSetup, names);
			}
			catch (const py::error_already_set& e)
			{
				Log::write(Log::Warning, "Python", "The virtual environment's packages could not be added: {}", e.what());
			}
			PyEval_SaveThread();
		}

		/// "Type: message" of the Python exception being handled (just "Type" without a message).
		std::string errorText(const py::error_already_set& e)
		{
			std::string type = "Error";
			std::string message;
			try
			{
				type = py::str(e.type().attr("__name__"));
				message = py::str(e.value());
			}
			catch (const std::exception&)
			{
				return e.what();
			}
			return message.empty() ? type : type + ": " + message;
		}

		/// The threads that run code in `execute` or `evaluate`, each with its Python thread ident and
		/// the serial number of its call, so that `interrupt` reaches that call and no later one.
		/// Process-wide, like the interpreter; changed only while holding the global lock.
		class RunningCalls
		{
		public:
			struct Call
			{
				unsigned long ident;
				std::uint64_t serial;
			};

			static RunningCalls& instance()
			{
				static RunningCalls* calls = new RunningCalls();
				return *calls;
			}
			std::optional<Call> callOf(std::thread::id thread)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				const auto it = m_calls.find(thread);
				if (it == m_calls.end())
					return std::nullopt;
				return it->second;
			}
			bool running(std::thread::id thread, std::uint64_t serial)
			{
				const std::optional<Call> call = callOf(thread);
				return call && call->serial == serial;
			}

			/// Registers the calling thread, which holds the global lock, for its scope.
			class Scope
			{
			public:
				Scope()
				{
					RunningCalls& calls = instance();
					std::lock_guard<std::mutex> lock(calls.m_mutex);
					m_ident = PyThread_get_thread_ident();
					m_registered = calls.m_calls.emplace(std::this_thread::get_id(), Call{m_ident, ++calls.m_serial}).second;
				}
				~Scope()
				{
					// A nested call (Python calling back into C++ that calls again) keeps the outer entry.
					if (!m_registered)
						return;
					// An interruption that came too late for the call must not hit the thread's next one.
					PyThreadState_SetAsyncExc(m_ident, nullptr);
					RunningCalls& calls = instance();
					std::lock_guard<std::mutex> lock(calls.m_mutex);
					calls.m_calls.erase(std::this_thread::get_id());
				}
				Scope(const Scope&) = delete;
				Scope& operator=(const Scope&) = delete;

			private:
				unsigned long m_ident = 0;
				bool m_registered = false;
			};

		private:
			std::mutex m_mutex;
			std::map<std::thread::id, Call> m_calls;
			std::uint64_t m_serial = 0;
		};

		/// Sets TimeoutError(message) as the pending exception of `thread`'s call `serial`, if that
		/// call still runs once the global lock is ours.
		void raiseTimeout(std::thread::id thread, RunningCalls::Call call, const std::string& message)
		{
			py::gil_scoped_acquire gil;
			if (!RunningCalls::instance().running(thread, call.serial))
				return;
			// The pending exception is raised as a class, without arguments: a TimeoutError of its own
			// carries the message.
			try
			{
				py::dict scope;
				scope["message"] = message;
				py::exec(R"(
class TimeoutWithMessage(TimeoutError):
    def __init__(self, *args):
        super().__init__(message)
TimeoutWithMessage.__name__ = TimeoutWithMessage.__qualname__ = 'TimeoutError'
)",
				         scope);
				PyThreadState_SetAsyncExc(call.ident, scope["TimeoutWithMessage"].ptr());
			}
			catch (const py::error_already_set&)
			{
				PyThreadState_SetAsyncExc(call.ident, PyExc_TimeoutError);
			}
		}

		class Interpreter : public PythonInterpreterInterface
		{
		public:
			void execute(const std::string& code) override
			{
				py::gil_scoped_acquire gil;
				RunningCalls::Scope running;
				try
				{
					py::exec(code, mainNames());
				}
				catch (const py::error_already_set& e)
				{
					throw std::runtime_error(errorText(e));
				}
			}

			std::vector<std::shared_ptr<Data>> evaluate(const std::string& code,
			                                            const std::map<std::string, std::shared_ptr<Data>>& variables) override
			{
				py::gil_scoped_acquire gil;
				RunningCalls::Scope running;
				try
				{
					py::dict names = mainNames().attr("copy")();
					for (const auto& [name, data] : variables)
						names[py::str(name)] = PythonBridge::toPython(data);
					const py::object result = py::eval(code, names);
					std::vector<std::shared_ptr<Data>> items;
					if (py::isinstance<py::tuple>(result) || py::isinstance<py::list>(result))
						for (const py::handle& item : result)
							items.push_back(PythonBridge::fromPython(item));
					else
						items.push_back(PythonBridge::fromPython(result));
					return items;
				}
				catch (const py::error_already_set& e)
				{
					throw std::runtime_error(errorText(e));
				}
				catch (const py::cast_error& e)
				{
					throw std::runtime_error(e.what());
				}
			}

			bool interrupt(std::thread::id thread, const std::string& message) override
			{
				const std::optional<RunningCalls::Call> call = RunningCalls::instance().callOf(thread);
				if (!call)
					return false;
				// The running code may hold the global lock for long (in C); the caller must not wait.
				std::thread([thread, call = *call, message] { raiseTimeout(thread, call, message); }).detach();
				return true;
			}

		private:
			static py::dict mainNames() { return py::module_::import("__main__").attr("__dict__"); }
		};
	}

	PythonPlugin::PythonPlugin() = default;

	PythonPlugin::~PythonPlugin() = default;

	std::string PythonPlugin::maker() const
	{
		return "Velquari";
	}

	std::string PythonPlugin::description() const
	{
		return "Embedded Python interpreter";
	}

	std::vector<std::string> PythonPlugin::dependencies() const
	{
		return {};
	}

	int PythonPlugin::init()
	{
		if (m_interpreter)
			return 0;
		try
		{
			startPython();
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, "Python", "The Python interpreter could not be started: {}", e.what());
			return 1;
		}
		m_interpreter = std::make_unique<Interpreter>();
		return 0;
	}

	PythonInterpreterInterface* PythonPlugin::interpreter() const
	{
		return m_interpreter.get();
	}
}
