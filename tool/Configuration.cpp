#include "Configuration.h"

#include "Messages.h"
#include "ParameterText.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Parameter.h>

#include <fmt/format.h>

#include <algorithm>

namespace Velquari::Tool
{
	std::unique_ptr<Properties> readConfiguration(const std::string& path, const char* message)
	{
		std::string error;
		std::unique_ptr<Properties> config = Properties::readXmlFile(path, &error);
		if (!config)
			throw ToolError(FileError, fmt::format(fmt::runtime(message ? message : Messages::readConfig), path, error));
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
		if (ToolLog::errorCount() != errorsBefore)
			throw ToolError(FileError, fmt::format(Messages::configRefused, path, what));
	}

	void checkAlgorithmConfiguration(const Algorithm& algorithm, const Properties& config, const std::string& path,
	                                 const std::string& fullId)
	{
		// What the algorithm writes is what it reads (parameters and blocks of its own, such as
		// an inner algorithm's configuration); older parameter names are read too.
		Properties own;
		algorithm.configuration(&own);
		const std::vector<ParameterBase*> parameters = algorithm.parameters();
		const auto parameterOf = [&](const std::string& key) -> const ParameterBase* {
			for (const ParameterBase* parameter : parameters)
			{
				const std::vector<std::string>& old = parameter->deprecatedNames();
				if (parameter->name() == key || std::find(old.begin(), old.end(), key) != old.end())
					return parameter;
			}
			return nullptr;
		};

		std::string refusals;
		for (const std::string& key : config.paramKeys())
		{
			const ParameterBase* parameter = parameterOf(key);
			if (!parameter && !own.contains(key))
				Log::write(Log::Warning, "velquari", Messages::unknownKey, path, key, fullId);
			else if (parameter)
				if (const std::optional<std::string> why = refusal(*parameter, key, *config.paramText(key)))
					refusals += *why;
		}
		for (const Properties* block : config.subPropertiesList())
			if (!own.subProperties(block->name()))
				Log::write(Log::Warning, "velquari", Messages::unknownBlock, path, block->name(), fullId);
		if (!refusals.empty())
			throw ToolError(FileError, fmt::format(Messages::configValues, path, fullId, refusals));
	}
}
