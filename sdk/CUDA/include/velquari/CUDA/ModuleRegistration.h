#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velquari::CUDA
{
	/// Makes a `.cu` module and its kernels known while the object lives.
	///
	/// nvcc registers every module with the CUDA runtime from a static initialiser when the library
	/// loads and installs an at-exit handler that unregisters it, so modules are unregistered in
	/// reverse order. A module mirrors that with one object at namespace scope in its `.cu` file:
	///
	///     const Velquari::CUDA::ModuleRegistration registration{"beamforming", {"beamformingKernel<float>"}};
	///
	/// Its constructor runs with the static initialisers and its destructor with the at-exit
	/// handlers, in reverse order of construction. The registry only records names (in both
	/// builds); the CUDA build's real registration is nvcc's.
	class ModuleRegistration
	{
	public:
		ModuleRegistration(std::string module, std::vector<std::string> kernels);
		~ModuleRegistration();
		ModuleRegistration(const ModuleRegistration&) = delete;
		ModuleRegistration& operator=(const ModuleRegistration&) = delete;

	private:
		std::uint64_t m_id;
	};

	struct RegisteredModule
	{
		std::string name;
		std::vector<std::string> kernels;
	};

	/// The modules registered now, in the order of their registration.
	std::vector<RegisteredModule> registeredModules();
}
