/*
 * Loads a plug-in library with dlopen, checks that its exported descriptor text starts with the
 * magic prefix and names exactly this host version, then calls its id and create functions. Until
 * all of that succeeds, a guard unloads the library on any throw. Each loaded object is entered in
 * a process-wide, mutex-guarded list with its state: Loaded, then Initialized once init returns 0.
 * Destruction undoes this in reverse: first the list entry, then the object, then the library.
 */
#include <velquari/Core/PluginManager.h>

#include <fmt/format.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace Velquari
{
	namespace
	{
		using IdFunction = const char* (*)();
		using CreateFunction = PluginBase* (*)();

		// Closes the library unless the load succeeds to the end.
		struct HandleGuard
		{
			// Null once the plug-in object has taken the handle, so nothing is closed.
			void* handle;
			~HandleGuard()
			{
				if (handle)
					dlclose(handle);
			}
		};

		void* entryPoint(void* handle, const std::string& path, const char* symbol)
		{
			dlerror();
			void* address = dlsym(handle, symbol);
			if (!address)
				throw std::runtime_error(fmt::format("Plug-in '{}' does not export '{}'", path, symbol));
			return address;
		}

		// The value of the "hostversion=" field of the '|'-separated descriptor, or nothing.
		std::optional<std::string_view> hostVersionField(std::string_view descriptor)
		{
			// E.g. "a|hostversion=4.5|b" yields "4.5"; only the first field that starts with the
			// key counts, and the key elsewhere in a field does not.
			constexpr std::string_view key = "hostversion=";
			while (!descriptor.empty())
			{
				const std::size_t bar = descriptor.find('|');
				const std::string_view field = descriptor.substr(0, bar);
				if (field.substr(0, key.size()) == key)
					return field.substr(key.size());
				if (bar == std::string_view::npos)
					break;
				descriptor.remove_prefix(bar + 1);
			}
			return std::nullopt;
		}

		void checkDescriptor(const std::string& path, const std::string& descriptor)
		{
			// substr makes a descriptor shorter than the prefix compare unequal instead of reading
			// past its end.
			if (std::string_view(descriptor).substr(0, std::string_view(pluginMagicPrefix).size()) != pluginMagicPrefix)
				throw std::runtime_error(fmt::format(
				    "Plug-in '{}' is not a Velquari plug-in: its descriptor does not start with '{}'", path, pluginMagicPrefix));
			// The whole field is compared: "hostversion=4.5.01" is another version.
			const auto version = hostVersionField(descriptor);
			if (!version)
				throw std::runtime_error(
				    fmt::format("Plug-in '{}' does not name the host version it was built for", path));
			if (*version != hostVersion)
				throw std::runtime_error(fmt::format("Plug-in '{}' was built for host version '{}', this host is version '{}'",
				                                     path, *version, hostVersion));
		}
	}

	namespace
	{
		struct PluginList
		{
			std::mutex mutex;
			std::vector<PluginManager::Entry> entries;
		};

		PluginList& pluginList()
		{
			// Never destroyed: plug-ins may be removed from at-exit handlers.
			static PluginList* instance = new PluginList();
			return *instance;
		}
	}

	std::vector<PluginManager::Entry> PluginManager::get()
	{
		PluginList& list = pluginList();
		std::lock_guard<std::mutex> lock(list.mutex);
		// A copy, so callers use it without holding the lock.
		return list.entries;
	}

	void PluginManager::add(const std::string& id, PluginBase* plugin, int state)
	{
		if (!plugin)
			return;
		PluginList& list = pluginList();
		std::lock_guard<std::mutex> lock(list.mutex);
		// A plug-in already listed is updated, so one object never has two entries.
		for (Entry& entry : list.entries)
			if (entry.plugin == plugin)
			{
				entry.id = id;
				entry.state = state;
				return;
			}
		list.entries.push_back({id, state, plugin});
	}

	void PluginManager::setState(const PluginBase* plugin, int state)
	{
		PluginList& list = pluginList();
		std::lock_guard<std::mutex> lock(list.mutex);
		for (Entry& entry : list.entries)
			if (entry.plugin == plugin)
				entry.state = state;
	}

	void PluginManager::remove(const PluginBase* plugin)
	{
		PluginList& list = pluginList();
		std::lock_guard<std::mutex> lock(list.mutex);
		list.entries.erase(std::remove_if(list.entries.begin(), list.entries.end(),
		                                  [plugin](const Entry& entry) { return entry.plugin == plugin; }),
		                   list.entries.end());
	}

	LoadedPlugin::LoadedPlugin(const std::string& path)
	{
		dlerror();
		// RTLD_NOW binds every symbol at load, so unresolved ones fail here rather than later;
		// RTLD_LOCAL keeps the library's symbols from other libraries.
		HandleGuard guard{dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)};
		if (!guard.handle)
		{
			const char* reason = dlerror();
			throw std::runtime_error(fmt::format("Cannot load plug-in '{}': {}", path, reason ? reason : "unknown error"));
		}

		// A data export: the symbol's address is the address of the pointer to the text.
		const auto* descriptor =
		    static_cast<const char* const*>(entryPoint(guard.handle, path, "velquariPluginDescriptor"));
		if (!*descriptor)
			throw std::runtime_error(fmt::format("Plug-in '{}' has a null descriptor", path));
		m_descriptor = *descriptor;
		checkDescriptor(path, m_descriptor);

		auto idFunction = reinterpret_cast<IdFunction>(entryPoint(guard.handle, path, "velquariPluginId"));
		auto createFunction = reinterpret_cast<CreateFunction>(entryPoint(guard.handle, path, "velquariCreatePlugin"));

		const char* id = idFunction();
		if (!id)
			throw std::runtime_error(fmt::format("Plug-in '{}' returned a null id", path));
		m_id = id;

		try
		{
			// Exceptions from the plug-in's factory are rethrown with the path; the guard still
			// unloads the library.
			m_plugin.reset(createFunction());
		}
		catch (const std::exception& e)
		{
			throw std::runtime_error(fmt::format("Plug-in '{}' failed to create its plug-in object: {}", path, e.what()));
		}
		if (!m_plugin)
			throw std::runtime_error(fmt::format("Plug-in '{}' created no plug-in object", path));

		// Only now does the object own the handle; any throw above closed the library.
		m_handle = guard.handle;
		guard.handle = nullptr;
		PluginManager::add(m_id, m_plugin.get(), PluginManager::Loaded);
	}

	int LoadedPlugin::init()
	{
		// Any nonzero result leaves the state at Loaded.
		const int result = m_plugin->init();
		if (result == 0)
			PluginManager::setState(m_plugin.get(), PluginManager::Initialized);
		return result;
	}

	LoadedPlugin::~LoadedPlugin()
	{
		// Removed from the list before the object is deleted.
		PluginManager::remove(m_plugin.get());
		// The object's code lives in the library: delete it while the library is still loaded.
		m_plugin.reset();
		if (m_handle)
			dlclose(m_handle);
	}
}
