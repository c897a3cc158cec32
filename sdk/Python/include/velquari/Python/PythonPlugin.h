#pragma once

#include <velquari/Core/Plugin.h>
#include <velquari/Python/PythonInterpreterInterface.h>

#include <memory>

namespace Velquari
{
	/// The host plug-in that embeds Python 3 (Debian's, with numpy) and offers its interpreter.
	///
	/// `init` starts the interpreter once per process: CPython and numpy cannot be started again
	/// after they were shut down, so the interpreter stays until the process ends, also when the
	/// plug-in object is destroyed. It imports packages from the system's paths; PYTHONPATH is
	/// honoured, and an activated virtual environment (VIRTUAL_ENV set, created for the same Python
	/// version) has its site-packages put first, so that packages installed there take precedence
	/// over the system's (a newer numpy, for instance). The built-in module `velquari` converts the
	/// host's image sets and point clouds to and from numpy arrays.
	class PythonPlugin : public PluginBase
	{
	public:
		PythonPlugin();
		~PythonPlugin() override;

		std::string maker() const override;
		std::string description() const override;
		std::vector<std::string> dependencies() const override;
		/// Starts the interpreter (when no other plug-in object did); 0 on success, 1 when Python
		/// could not start (logged in category "Python").
		int init() override;

		/// The interpreter after a successful `init`, else null. Owned by the plug-in object.
		PythonInterpreterInterface* interpreter() const;

	private:
		std::unique_ptr<PythonInterpreterInterface> m_interpreter;
	};
}
