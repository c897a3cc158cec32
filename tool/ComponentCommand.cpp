#include "Commands.h"
#include "Configuration.h"
#include "Messages.h"
#include "PluginSession.h"
#include "ToolError.h"

#include "model/FrameAcquisition.h"

#include <velquari/Lib/DataComponentFactory.h>

#include <fmt/format.h>

#include <cstdio>

namespace Velquari::Tool
{
	namespace
	{
		/// The configuration of every event a frame acquisition holds (computed from its frame
		/// parameters or given), which its own configuration leaves out when the parameters
		/// reproduce them.
		Properties eventConfigurations(const US::FrameAcquisition& acquisition)
		{
			Properties events("computedEvents");
			for (const US::PulseEchoEvent& event : acquisition.events())
				event.configuration(events.addSubProperties("event"));
			return events;
		}
	}

	void showComponent(const Arguments& arguments)
	{
		const std::string& id = arguments.id;
		PluginSession session(arguments.plugin);

		DataComponentFactory& factory = DataComponentFactory::get();
		if (!factory.contains(id))
			throw ToolError(UnknownId, fmt::format(Messages::unknownComponent, id, fmt::join(factory.ids(), ", ")));
		std::unique_ptr<DataComponentBase> component = factory.create(id);
		if (!component)
			throw ToolError(UnknownId, fmt::format(Messages::componentNotCreated, id));

		if (const auto& path = arguments.config)
			applyConfiguration(*component, *readConfiguration(*path), *path, id);

		Properties configuration(component->id());
		component->configuration(&configuration);
		fmt::print("{}\n", configuration.toXml());
		// The host tool knows the plug-in's exported value types, as other modules of the host do.
		if (const auto* acquisition = dynamic_cast<const US::FrameAcquisition*>(component.get()))
			fmt::print("{}\n", eventConfigurations(*acquisition).toXml());
		std::fflush(stdout);
	}
}
