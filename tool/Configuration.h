#pragma once

#include <velquari/Core/Configurable.h>
#include <velquari/Core/Properties.h>
#include <velquari/Lib/Algorithm.h>

#include <memory>
#include <string>

namespace Velquari::Tool
{
	/// The `Properties` of an XML file; throws ToolError(FileError) for unreadable or malformed files,
	/// with `message` (a format string taking the path and the reason; by default "the configuration").
	std::unique_ptr<Properties> readConfiguration(const std::string& path, const char* message = nullptr);

	/// Configures `target` (called `what` in messages) from `config`, read from `path`. Components
	/// and algorithms report values they refuse in the log and keep their state: an error logged
	/// meanwhile, or an exception, throws ToolError(FileError).
	void applyConfiguration(Configurable& target, const Properties& config, const std::string& path,
	                        const std::string& what);

	/// Checks an algorithm's configuration before it is applied (algorithms keep their value, without
	/// a word, for a text they cannot read): warns in the log of every key and block the algorithm
	/// does not write itself, and throws ToolError(FileError) naming every value that does not read
	/// as its parameter's type or lies outside its "min"/"max" (or its enumeration's values), with
	/// what the parameter allows. A configuration of another algorithm (its root named after one, or
	/// not one key or block the algorithm reads) is refused the same way, before any warning.
	void checkAlgorithmConfiguration(const Algorithm& algorithm, const Properties& config, const std::string& path,
	                                 const std::string& fullId);
}
