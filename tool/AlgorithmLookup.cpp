/*
 * Turns the algorithm id a user gives into a registered full id, and creates that algorithm for an
 * image set; each failure becomes a ToolError with its own code. resolveAlgorithmId scans every
 * descriptor of every registered factory. createAlgorithm goes through the factory registry and
 * watches the tool's error count. That count tells a creation that logged an error apart from a
 * factory that only declined the data. When the data is declined, whatItTakes may add a hint to
 * the message.
 */
#include "AlgorithmLookup.h"

#include "Messages.h"
#include "StandInData.h"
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
				// An exact full id wins at once, even over short matches found in earlier
				// factories.
				if (d.id == requested)
					return d.id;
				// For example, "Beamforming" matches "Quorvane.Beamforming" when its factory is
				// named "Quorvane"; factories without a name give no short matches.
				if (!factory->name().empty() && d.id == factory->name() + "." + requested)
					shortMatches.push_back(d.id);
			}
		if (shortMatches.empty())
			throw ToolError(UnknownId, fmt::format(Messages::unknownAlgorithm, requested));
		// The same short id under several factories is refused, and the message lists every full
		// id that matched.
		if (shortMatches.size() > 1)
			throw ToolError(UnknownId, fmt::format(Messages::ambiguousAlgorithm, requested, fmt::join(shortMatches, ", ")));
		return shortMatches.front();
	}

	namespace
	{
		constexpr int kChannelDataModality = 4;

		/// What `fullId` needs that `input` lacks, said after its refusal of `input`: channel data
		/// when it takes the example channel data and `input` is none. Empty otherwise.
		std::string whatItTakes(const std::string& fullId, const SharedImageSet& input)
		{
			// By id: the components were made by the plug-in's code, not the tool's.
			const auto acquisitionIn = [](const DataComponentList& list) { return list.byId("FrameAcquisition") != nullptr; };
			// Input that is already channel data with a FrameAcquisition, on the set or on its
			// first image, gets no hint.
			if (input.size() > 0 && input.modality() == kChannelDataModality &&
			    (acquisitionIn(input.components()) || acquisitionIn(input.components(0))))
				return {};
			StandInData standIn;
			const DataList example = standIn.data(0);
			for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
				for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
					if (d.id == fullId && d.compatible && d.compatible(example))
						return Messages::takesChannelData;
			return {};
		}
	}

	std::unique_ptr<Algorithm> createAlgorithm(const std::string& fullId, SharedImageSet& input,
	                                           const std::string& inputPath)
	{
		// A null algorithm together with a new logged error means the creation failed; a null
		// algorithm without one means the data was declined.
		const int errorsBefore = ToolLog::errorCount();
		std::unique_ptr<Algorithm> algorithm = FactoryRegistry::instance().createAlgorithm(fullId, DataList{&input});
		if (!algorithm && ToolLog::errorCount() != errorsBefore)
			throw ToolError(AlgorithmFailed, fmt::format(Messages::creationFailed, fullId));
		if (!algorithm)
			throw ToolError(IncompatibleData, fmt::format(Messages::incompatibleData, fullId, inputPath, input.kind(),
			                                              input.modality(), input.size()) +
			                                      whatItTakes(fullId, input));
		return algorithm;
	}
}
