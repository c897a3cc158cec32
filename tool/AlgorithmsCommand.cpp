#include "AlgorithmLookup.h"
#include "Commands.h"
#include "Messages.h"
#include "ParameterText.h"
#include "PluginSession.h"
#include "StandInData.h"
#include "ToolError.h"
#include "ToolLog.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <fmt/format.h>

#include <cstdio>

namespace Velquari::Tool
{
	namespace
	{
		void listAllAlgorithms()
		{
			for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
				for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
					fmt::print("{}\t{}\t{}\n", d.id, d.menuPath, d.flags);
		}

		/// One tab-separated line per parameter: name, type (with its unit), default, allowed values
		/// and, with data of the user's, the value the algorithm starts with for it.
		void listParameters(const Algorithm& algorithm, const std::string& fullId, const std::string& dataName,
		                    bool showValue)
		{
			const std::vector<ParameterBase*> parameters = algorithm.parameters();
			if (parameters.empty())
			{
				fmt::print(Messages::noParameters, fullId);
				return;
			}
			fmt::print(Messages::parametersOf, fullId, dataName, showValue ? ", value for this data" : "");
			Properties written;
			algorithm.configuration(&written);
			for (const ParameterBase* parameter : parameters)
			{
				const std::string& name = parameter->name();
				const std::string value = written.paramText(name).value_or("");
				const std::string fallback = written.paramAttribute(name, "default").value_or(value);
				fmt::print("{}\t{}\t{}\t{}", name, parameter->valueTypeName(), fallback, allowedValues(*parameter));
				if (showValue)
					fmt::print("\t{}", value);
				fmt::print("\n");
			}
		}

		/// For an algorithm that makes a stream and has no parameters of its own: the settings of
		/// that stream as it is made, one "name<TAB>default" line each. False when it makes none.
		bool listStreamSettings(Algorithm& algorithm, const std::string& fullId)
		{
			auto* streams = dynamic_cast<StreamIoAlgorithm*>(&algorithm);
			if (!streams || !algorithm.parameters().empty())
				return false;
			// Made with its own defaults, not configured: a configuration would give it a sequence to
			// check (it has none of its own), and with frame acquisitions its default echoes, SIMUS,
			// would simulate them at once. Without any, it makes no frame while it runs.
			// The stream compiles its GL programs on the thread that makes it.
			const GL::ScopedContext context;
			algorithm.compute();
			if (!streams->stream())
				return false;
			Properties settings;
			algorithm.configuration(&settings);
			streams->resetStream();
			fmt::print(Messages::streamSettingsOf, fullId);
			for (const std::string& key : settings.paramKeys())
				fmt::print("{}\t{}\n", key, settings.paramText(key).value_or(""));
			for (const Properties* block : settings.subPropertiesList())
				fmt::print("{}\tblock\n", block->name());
			return true;
		}

		/// The algorithm created on the first stand-in that it accepts, and that stand-in's index.
		std::pair<std::unique_ptr<Algorithm>, int> createOnStandIn(const std::string& fullId, StandInData& standIns)
		{
			const int errorsBefore = ToolLog::errorCount();
			for (int i = 0; i < standIns.count(); ++i)
				if (std::unique_ptr<Algorithm> algorithm = FactoryRegistry::instance().createAlgorithm(fullId, standIns.data(i)))
					return {std::move(algorithm), i};
			if (ToolLog::errorCount() != errorsBefore)
				throw ToolError(AlgorithmFailed, fmt::format(Messages::creationFailed, fullId));
			throw ToolError(IncompatibleData, fmt::format(Messages::noExampleFor, fullId));
		}
	}

	void listAlgorithms(const Arguments& arguments)
	{
		PluginSession session(arguments.plugin);
		if (arguments.id.empty())
		{
			listAllAlgorithms();
			std::fflush(stdout);
			return;
		}
		const std::string fullId = resolveAlgorithmId(arguments.id);
		if (arguments.input)
		{
			std::string error;
			// An algorithm is created on a set by its description and its first image.
			const std::unique_ptr<SharedImageSet> data = readFirstImage(*arguments.input, &error);
			if (!data)
				throw ToolError(FileError, fmt::format(Messages::readSet, *arguments.input, error));
			const std::unique_ptr<Algorithm> algorithm = createAlgorithm(fullId, *data, *arguments.input);
			listParameters(*algorithm, fullId, "\"" + *arguments.input + "\"", true);
		}
		else
		{
			// Declared before the algorithm: what the algorithm was created on outlives it.
			StandInData standIns;
			const auto [algorithm, standIn] = createOnStandIn(fullId, standIns);
			if (!listStreamSettings(*algorithm, fullId))
				listParameters(*algorithm, fullId, standIns.name(standIn), false);
		}
		std::fflush(stdout);
	}
}
