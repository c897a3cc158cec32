#pragma once

#include <velquari/Core/Plugin.h>

#include <memory>
#include <string>

namespace Velquari
{
	/// Host version that plug-ins must have been built for ("hostversion=" in their descriptor).
	constexpr const char* hostVersion = "4.5.0";
	/// Prefix every plug-in descriptor starts with.
	constexpr const char* pluginMagicPrefix = "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|";

	/// A plug-in library loaded with dlopen through its three entry points
	/// (`velquariPluginDescriptor`, `velquariPluginId`, `velquariCreatePlugin`).
	class LoadedPlugin
	{
	public:
		/// Loads the library, checks the descriptor's magic prefix and host version, reads the id
		/// and creates the plug-in object (not yet initialised). Throws std::runtime_error with
		/// the reason (dlerror text, missing entry point, wrong magic, other host version).
		explicit LoadedPlugin(const std::string& path);
		/// Deletes the plug-in object, then unloads the library.
		~LoadedPlugin();
		LoadedPlugin(const LoadedPlugin&) = delete;
		LoadedPlugin& operator=(const LoadedPlugin&) = delete;

		const std::string& id() const { return m_id; }
		const std::string& descriptor() const { return m_descriptor; }
		PluginBase& plugin() { return *m_plugin; }

	private:
		void* m_handle = nullptr;
		std::string m_id;
		std::string m_descriptor;
		std::unique_ptr<PluginBase> m_plugin;
	};
}
