#pragma once

#include <velquari/Core/PluginManager.h>

#include <memory>
#include <string>

namespace Velquari::Tool
{
	/// A plug-in loaded and initialised as the host application does it: the library through its
	/// entry points, then `init`. Data and algorithms that the plug-in made must be destroyed before
	/// the session (its code goes with the library).
	class PluginSession
	{
	public:
		/// Throws ToolError(PluginError) when the library cannot be loaded or `init` fails.
		explicit PluginSession(const std::string& path);
		~PluginSession();
		PluginSession(const PluginSession&) = delete;
		PluginSession& operator=(const PluginSession&) = delete;

		LoadedPlugin& plugin() { return *m_plugin; }

	private:
		std::unique_ptr<LoadedPlugin> m_plugin;
	};
}
