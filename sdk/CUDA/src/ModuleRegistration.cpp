#include <velquari/CUDA/ModuleRegistration.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace Velquari::CUDA
{
	namespace
	{
		struct Registry
		{
			std::mutex mutex;
			std::uint64_t nextId = 1;
			std::vector<std::pair<std::uint64_t, RegisteredModule>> modules;
		};
		// Created on first use and not destroyed with this library's other static objects: modules
		// of other libraries unregister from their own at-exit handlers.
		Registry* g_registry = nullptr;

		Registry& registry()
		{
			static const bool created = (g_registry = new Registry, true);
			(void)created;
			// Only a registration made after the release below finds none.
			if (!g_registry)
				g_registry = new Registry;
			return *g_registry;
		}

		// Constructed when this library loads, before any module can register, so destroyed after
		// every registration of a library that depends on this one (at exit, or when a plug-in and
		// this library with it are unloaded): frees the registry then, unless a module is still in it.
		struct RegistryRelease
		{
			~RegistryRelease()
			{
				if (g_registry && g_registry->modules.empty())
				{
					delete g_registry;
					g_registry = nullptr;
				}
			}
		} g_registryRelease;
	}

	ModuleRegistration::ModuleRegistration(std::string module, std::vector<std::string> kernels)
	{
		auto& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		m_id = r.nextId++;
		r.modules.emplace_back(m_id, RegisteredModule{std::move(module), std::move(kernels)});
	}

	ModuleRegistration::~ModuleRegistration()
	{
		auto& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		const auto it = std::find_if(r.modules.begin(), r.modules.end(), [&](const auto& m) { return m.first == m_id; });
		if (it != r.modules.end())
			r.modules.erase(it);
	}

	std::vector<RegisteredModule> registeredModules()
	{
		auto& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<RegisteredModule> result;
		result.reserve(r.modules.size());
		for (const auto& m : r.modules)
			result.push_back(m.second);
		return result;
	}
}
