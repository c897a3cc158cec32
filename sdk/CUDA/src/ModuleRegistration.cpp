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
		// Never destroyed: modules of other libraries unregister from their own at-exit handlers,
		// which may run after this library's static objects are gone.
		Registry& registry()
		{
			static Registry* instance = new Registry;
			return *instance;
		}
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
