#include "PluginSession.h"

#include "Messages.h"
#include "ToolError.h"

#include <velquari/US/UltrasoundComponents.h>

#include <fmt/format.h>

namespace Velquari::Tool
{
	PluginSession::PluginSession(const std::string& path)
	{
		if (path.empty())
			throw ToolError(PluginError, Messages::noDefaultPlugin);
		// The host's own component types come first, as in the host application.
		registerUltrasoundComponents();
		try
		{
			m_plugin = std::make_unique<LoadedPlugin>(path);
		}
		catch (const std::exception& e)
		{
			throw ToolError(PluginError, fmt::format(Messages::pluginLoad, e.what()));
		}
		int result = 0;
		try
		{
			result = m_plugin->init();
		}
		catch (const std::exception& e)
		{
			throw ToolError(PluginError, fmt::format(Messages::pluginInitThrew, m_plugin->id(), e.what()));
		}
		if (result != 0)
			throw ToolError(PluginError, fmt::format(Messages::pluginInit, m_plugin->id(), result));
	}

	PluginSession::~PluginSession() = default;
}
