#pragma once

#include <velquari/Core/Plugin.h>

#include <memory>
#include <string>
#include <vector>

namespace Velquari
{
	/// Host version that plug-ins must have been built for ("hostversion=" in their descriptor).
	constexpr const char* hostVersion = "4.5.0";
	/// Prefix every plug-in descriptor starts with.
	constexpr const char* pluginMagicPrefix = "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|";

	/// The host's list of plug-ins: libraries loaded through `LoadedPlugin` and plug-in objects of
	/// the host itself (the Python interpreter), each with its state. Thread-safe.
	class PluginManager
	{
	public:
		/// Loading states of an entry.
		enum State : int
		{
			/// Loaded, `init` not called yet.
			Loaded = 2,
			/// `init` returned 0: the plug-in is in use.
			Initialized = 3
		};

		struct Entry
		{
			std::string id;
			int state = Loaded;
			/// Owned by whoever added the entry; valid while the entry is listed.
			PluginBase* plugin = nullptr;
		};

		/// The entries, in the order they were added.
		static std::vector<Entry> get();
		/// Lists `plugin` (non-null) under `id`; a plug-in listed already only changes id and state.
		static void add(const std::string& id, PluginBase* plugin, int state);
		/// Changes the state of the entry of `plugin`, when listed.
		static void setState(const PluginBase* plugin, int state);
		/// Removes the entry of `plugin`, when listed.
		static void remove(const PluginBase* plugin);

		/// Lists a plug-in object for its own lifetime.
		class ScopedEntry
		{
		public:
			ScopedEntry(const std::string& id, PluginBase* plugin, int state) : m_plugin(plugin)
			{
				add(id, plugin, state);
			}
			~ScopedEntry() { remove(m_plugin); }
			ScopedEntry(const ScopedEntry&) = delete;
			ScopedEntry& operator=(const ScopedEntry&) = delete;

		private:
			PluginBase* m_plugin;
		};
	};

	/// A plug-in library loaded with dlopen through its three entry points
	/// (`velquariPluginDescriptor`, `velquariPluginId`, `velquariCreatePlugin`).
	class LoadedPlugin
	{
	public:
		/// Loads the library, checks the descriptor's magic prefix and host version, reads the id
		/// and creates the plug-in object (not yet initialised), which the `PluginManager` then lists
		/// in state `Loaded`. Throws std::runtime_error with
		/// the reason (dlerror text, missing entry point, wrong magic, other host version).
		explicit LoadedPlugin(const std::string& path);
		/// Removes the plug-in from the `PluginManager`, deletes the plug-in object, then unloads the library.
		~LoadedPlugin();
		LoadedPlugin(const LoadedPlugin&) = delete;
		LoadedPlugin& operator=(const LoadedPlugin&) = delete;

		const std::string& id() const { return m_id; }
		const std::string& descriptor() const { return m_descriptor; }
		PluginBase& plugin() { return *m_plugin; }
		/// Calls the plug-in's `init`; when it returns 0, the `PluginManager` lists the plug-in as
		/// `Initialized`. Returns what `init` returned; exceptions pass through.
		int init();

	private:
		void* m_handle = nullptr;
		std::string m_id;
		std::string m_descriptor;
		std::unique_ptr<PluginBase> m_plugin;
	};
}
