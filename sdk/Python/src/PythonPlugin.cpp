#include <velquari/Python/PythonPlugin.h>

#include "Conversions.h"

#include <velquari/Core/Log.h>

#include <pybind11/embed.h>

#include <mutex>
#include <stdexcept>
#include <string>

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

		class Interpreter : public PythonInterpreterInterface
		{
		public:
			void execute(const std::string& code) override
			{
				py::gil_scoped_acquire gil;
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
