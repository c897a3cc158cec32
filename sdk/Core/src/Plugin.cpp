#include <velquari/Core/Plugin.h>

#include <velquari/Core/Log.h>

#include <mutex>
#include <utility>

namespace Velquari
{
	namespace
	{
		struct GuardRegistry
		{
			std::mutex mutex;
			std::vector<std::pair<const PluginAutoRegistrationGuard*, std::string>> guards;
		};

		GuardRegistry& guardRegistry()
		{
			// Never destroyed: guards of plug-in libraries go away in at-exit handlers, possibly
			// after this library's static objects.
			static GuardRegistry* instance = new GuardRegistry();
			return *instance;
		}
	}

	PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(IdFunction idFunction) : m_idFunction(idFunction)
	{
		// Runs in a library's static initialiser: a bad id is reported, never thrown.
		const char* id = m_idFunction ? m_idFunction() : nullptr;
		if (!id)
		{
			Log::write(Log::Warning, "PluginAutoRegistrationGuard", "A plug-in library registered without an id");
			return;
		}
		GuardRegistry& r = guardRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		r.guards.emplace_back(this, id);
	}

	PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
	{
		GuardRegistry& r = guardRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (auto it = r.guards.begin(); it != r.guards.end(); ++it)
			if (it->first == this)
			{
				r.guards.erase(it);
				return;
			}
	}

	std::vector<std::string> PluginAutoRegistrationGuard::registeredIds()
	{
		GuardRegistry& r = guardRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<std::string> ids;
		for (const auto& entry : r.guards)
			ids.push_back(entry.second);
		return ids;
	}
}
