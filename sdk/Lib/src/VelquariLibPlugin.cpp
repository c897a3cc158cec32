/*
 * Owns one algorithm factory and one controller factory and keeps them registered in the
 * process-wide FactoryRegistry while it owns them. `registerFactories` unregisters the previous
 * pair before taking the new ones, and the destructor unregisters before deleting.
 */
#include <velquari/Lib/VelquariLibPlugin.h>

#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>

namespace Velquari
{
	VelquariLibPlugin::VelquariLibPlugin() = default;

	VelquariLibPlugin::~VelquariLibPlugin()
	{
		// Unregistered before deletion, so that no lookup can reach a destroyed factory.
		FactoryRegistry& registry = FactoryRegistry::instance();
		registry.removeAlgorithmFactory(m_algorithmFactory.get());
		registry.removeControllerFactory(m_controllerFactory.get());
		m_algorithmFactory.reset();
		m_controllerFactory.reset();
	}

	void VelquariLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
	                                          std::unique_ptr<AlgorithmControllerFactory> controllers, std::nullptr_t)
	{
		// A second call replaces the factories of the first.
		FactoryRegistry& registry = FactoryRegistry::instance();
		registry.removeAlgorithmFactory(m_algorithmFactory.get());
		registry.removeControllerFactory(m_controllerFactory.get());
		m_algorithmFactory = std::move(algorithms);
		m_controllerFactory = std::move(controllers);
		// A null factory is stored but not added to the registry.
		if (m_algorithmFactory)
			registry.addAlgorithmFactory(m_algorithmFactory.get());
		if (m_controllerFactory)
			registry.addControllerFactory(m_controllerFactory.get());
	}
}
