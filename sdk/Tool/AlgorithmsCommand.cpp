/*
 * Lists every algorithm the loaded plug-in registers: one tab-separated line of id, menu path and
 * flags for each descriptor of each factory.
 */
#include "Commands.h"
#include "PluginSession.h"

#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <fmt/format.h>

namespace Velquari::Tool
{
	void listAlgorithms(const CommandLine& line, const std::string& pluginPath)
	{
		line.check({}, {}, 0, "no arguments");
		PluginSession session(pluginPath);
		for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
			for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
				fmt::print("{}\t{}\t{}\n", d.id, d.menuPath, d.flags);
		std::fflush(stdout);
	}
}
