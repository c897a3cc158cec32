/*
 * Reads XML configuration files into Properties and applies them to a Configurable, turning
 * unreadable files, exceptions and refusals alike into ToolError(FileError) with the path in the
 * message.
 */
#include "Configuration.h"

#include "Messages.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <fmt/format.h>

namespace Velquari::Tool
{
	std::unique_ptr<Properties> readConfiguration(const std::string& path)
	{
		std::string error;
		std::unique_ptr<Properties> config = Properties::readXmlFile(path, &error);
		if (!config)
			throw ToolError(FileError, fmt::format(Messages::readConfig, path, error));
		return config;
	}

	void applyConfiguration(Configurable& target, const Properties& config, const std::string& path,
	                        const std::string& what)
	{
		const int errorsBefore = ToolLog::errorCount();
		try
		{
			target.configure(&config);
		}
		catch (const std::exception& e)
		{
			throw ToolError(FileError, fmt::format(Messages::configThrew, path, what, e.what()));
		}
		// A refusal is detected only by the tool log's error count changing across configure(),
		// because refused values are logged, not thrown.
		if (ToolLog::errorCount() != errorsBefore)
			throw ToolError(FileError, fmt::format(Messages::configRefused, path, what));
	}
}
