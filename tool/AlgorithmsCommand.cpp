#include "AlgorithmLookup.h"
#include "Commands.h"
#include "Messages.h"
#include "ParameterText.h"
#include "PluginSession.h"
#include "SimulatedStream.h"
#include "ToolError.h"

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <cstdio>

namespace Velquari::Tool
{
	namespace
	{
		/// Channel data to create an algorithm with when the user gives none: one frame of three
		/// plane waves on a linear array of 16 elements (pitch 0.3 mm, 5 MHz, 20 MHz sampling,
		/// 10 mm deep), zero samples. Only created with, never computed on.
		std::unique_ptr<SharedImageSet> exampleChannelData()
		{
			const US::FrameAcquisition acquisition = linearPlaneWaves(16, 10, 0.2, 3);

			auto set = std::make_unique<SharedImageSet>();
			set->setKind(2);
			set->setModality(4);
			set->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Int16, 16, 1, 3))));
			set->components().add(acquisition.cloneDerived());
			set->components().add(US::ChannelDataLayout().cloneDerived());
			return set;
		}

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
		std::unique_ptr<SharedImageSet> data;
		if (arguments.input)
		{
			std::string error;
			data = readImageSet(*arguments.input, &error);
			if (!data)
				throw ToolError(FileError, fmt::format(Messages::readSet, *arguments.input, error));
		}
		else
			data = exampleChannelData();
		std::unique_ptr<Algorithm> algorithm;
		try
		{
			algorithm = createAlgorithm(fullId, *data, arguments.input.value_or(Messages::exampleData));
		}
		catch (const ToolError& e)
		{
			if (arguments.input || e.code() != IncompatibleData)
				throw;
			throw ToolError(IncompatibleData, fmt::format(Messages::noExampleFor, fullId));
		}
		listParameters(*algorithm, fullId, arguments.input ? "\"" + *arguments.input + "\"" : Messages::exampleData,
		               arguments.input.has_value());
		std::fflush(stdout);
	}
}
