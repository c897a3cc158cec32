#include "AlgorithmLookup.h"

#include "Messages.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <fmt/format.h>

namespace Velquari::Tool
{
	std::string resolveAlgorithmId(const std::string& requested)
	{
		std::vector<std::string> shortMatches;
		for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
			for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
			{
				if (d.id == requested)
					return d.id;
				if (!factory->name().empty() && d.id == factory->name() + "." + requested)
					shortMatches.push_back(d.id);
			}
		if (shortMatches.empty())
			throw ToolError(UnknownId, fmt::format(Messages::unknownAlgorithm, requested));
		if (shortMatches.size() > 1)
			throw ToolError(UnknownId, fmt::format(Messages::ambiguousAlgorithm, requested, fmt::join(shortMatches, ", ")));
		return shortMatches.front();
	}

	std::unique_ptr<Algorithm> createAlgorithm(const std::string& fullId, SharedImageSet& input,
	                                           const std::string& inputPath)
	{
		const int errorsBefore = ToolLog::errorCount();
		std::unique_ptr<Algorithm> algorithm = FactoryRegistry::instance().createAlgorithm(fullId, DataList{&input});
		if (!algorithm && ToolLog::errorCount() != errorsBefore)
			throw ToolError(AlgorithmFailed, fmt::format(Messages::creationFailed, fullId));
		if (!algorithm)
			throw ToolError(IncompatibleData, fmt::format(Messages::incompatibleData, fullId, inputPath, input.kind(),
			                                              input.modality(), input.size()));
		return algorithm;
	}
}
