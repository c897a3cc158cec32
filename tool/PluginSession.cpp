#include "PluginSession.h"

#include "Messages.h"
#include "ToolError.h"

#include <velquari/US/UltrasoundComponents.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace Velquari::Tool
{
	namespace
	{
		/// `path` as the loader is to be given it; throws ToolError(PluginError) for a path that
		/// names no shared library, which the loader would report in its own words.
		std::string libraryPath(const std::string& path)
		{
			namespace fs = std::filesystem;
			std::error_code code;
			const fs::file_status status = fs::status(path, code);
			if (!fs::exists(status))
				throw ToolError(PluginError, fmt::format(Messages::pluginLoad, fmt::format(Messages::pluginMissing, path)));
			if (fs::is_directory(status))
				throw ToolError(PluginError, fmt::format(Messages::pluginLoad, fmt::format(Messages::pluginIsFolder, path)));
			// Its open would wait for a writer.
			if (fs::is_fifo(status))
				throw ToolError(PluginError, fmt::format(Messages::pluginLoad, fmt::format(Messages::pluginIsFifo, path)));
			char magic[4] = {};
			std::ifstream(path, std::ios::binary).read(magic, sizeof magic);
			if (std::memcmp(magic, "\x7f" "ELF", 4) != 0)
				throw ToolError(PluginError, fmt::format(Messages::pluginLoad, fmt::format(Messages::pluginNoLibrary, path)));
			// A name without a slash would be looked for in the loader's search path, not here.
			return path.find('/') == std::string::npos ? "./" + path : path;
		}
	}

	PluginSession::PluginSession(const std::string& path)
	{
		if (path.empty())
			throw ToolError(PluginError, Messages::noDefaultPlugin);
		// The host's own component types come first, as in the host application.
		registerUltrasoundComponents();
		const std::string library = libraryPath(path);
		try
		{
			m_plugin = std::make_unique<LoadedPlugin>(library);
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
