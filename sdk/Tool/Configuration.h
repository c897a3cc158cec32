#pragma once

#include <velquari/Core/Configurable.h>
#include <velquari/Core/Properties.h>

#include <memory>
#include <string>

namespace Velquari::Tool
{
	/// The `Properties` of an XML file; throws ToolError(FileError) for unreadable or malformed files.
	std::unique_ptr<Properties> readConfiguration(const std::string& path);

	/// Configures `target` (called `what` in messages) from `config`, read from `path`. Components
	/// and algorithms report values they refuse in the log and keep their state: an error logged
	/// meanwhile, or an exception, throws ToolError(FileError).
	void applyConfiguration(Configurable& target, const Properties& config, const std::string& path,
	                        const std::string& what);
}
