#include "plugin/VelquariQuorvanePlugin.h"

#include "model/BeamformingRois.h"
#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "model/PulseEchoEvent.h"
#include "model/Transducer.h"
#include "plugin/QuorvaneAlgorithmFactory.h"
#include "plugin/QuorvaneControllerFactory.h"
#include "plugin/Repository_VelquariQuorvanePlugin.h"

#include <velquari/Core/Resource.h>
#include <velquari/Lib/DataComponentFactory.h>

#include <algorithm>

namespace Velquari::US
{
	namespace
	{
		template <class T>
		void registerCreator(const std::string& id, std::vector<std::string>& registeredIds)
		{
			DataComponentFactory::get().registerComponent(id, [] { return std::make_unique<T>(); });
			if (std::find(registeredIds.begin(), registeredIds.end(), id) == registeredIds.end())
				registeredIds.push_back(id);
		}
	}

	VelquariQuorvanePlugin::VelquariQuorvanePlugin() = default;

	VelquariQuorvanePlugin::~VelquariQuorvanePlugin()
	{
		// The host's registries outlive this library: withdraw what points into it before the
		// repository and the creators' code go away.
		if (m_repository)
		{
			Resource::removeRepository(m_repository.get());
			m_repository.reset();
		}
		DataComponentFactory& components = DataComponentFactory::get();
		for (const std::string& id : m_componentIds)
			components.unregisterComponent(id);
	}

	std::string VelquariQuorvanePlugin::maker() const
	{
		return "Quorvane";
	}

	std::string VelquariQuorvanePlugin::description() const
	{
		return "Plugin for the acquisition, processing and representation of low level ultrasound data";
	}

	std::vector<std::string> VelquariQuorvanePlugin::dependencies() const
	{
		return {"Velquari.US", "Velquari.Stream"};
	}

	Utils::Version VelquariQuorvanePlugin::version() const
	{
		return Utils::Version(QUORVANE_VERSION_MAJOR, QUORVANE_VERSION_MINOR, QUORVANE_VERSION_PATCH);
	}

	int VelquariQuorvanePlugin::init()
	{
		auto controllers = std::make_unique<QuorvaneControllerFactory>();
		auto algorithms = std::make_unique<QuorvaneAlgorithmFactory>();
		registerFactories(std::move(algorithms), std::move(controllers), nullptr);

		// A repository of an earlier init leaves the resource system before it is deleted.
		auto repository = std::make_unique<Repository_VelquariQuorvanePlugin>();
		if (m_repository)
			Resource::removeRepository(m_repository.get());
		m_repository = std::move(repository);
		Resource::addRepository(m_repository.get());

		registerDataComponents();
		return 0;
	}

	void VelquariQuorvanePlugin::registerDataComponents()
	{
		// The types name themselves; the temporary lives until its registration is done.
		registerCreator<ChannelDataLayout>(ChannelDataLayout().id(), m_componentIds);
		registerCreator<FrameAcquisition>(FrameAcquisition().id(), m_componentIds);
		registerCreator<PulseEchoEvent>(PulseEchoEvent().id(), m_componentIds);
		registerCreator<Transducer>(Transducer().id(), m_componentIds);
		registerCreator<BeamformingRois>(BeamformingRois().id(), m_componentIds);
		// Second names under which older files store the same two types.
		registerCreator<FrameAcquisition>("PulseEchoSequence", m_componentIds);
		registerCreator<BeamformingRois>("UltrafastBeamformingRois", m_componentIds);
	}
}
