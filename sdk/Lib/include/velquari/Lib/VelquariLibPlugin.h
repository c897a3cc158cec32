#pragma once

#include <velquari/Core/Plugin.h>

#include <memory>

namespace Velquari
{
	class AlgorithmControllerFactory;
	class AlgorithmFactory;

	/// Base of plug-ins that add algorithms: keeps the factories handed over by `init` and
	/// registers them with the host's `FactoryRegistry`; the destructor unregisters and deletes
	/// them, so nothing of the plug-in stays registered once its object is gone.
	class VelquariLibPlugin : public PluginBase
	{
	public:
		VelquariLibPlugin();
		~VelquariLibPlugin() override;
		VelquariLibPlugin(const VelquariLibPlugin&) = delete;
		VelquariLibPlugin& operator=(const VelquariLibPlugin&) = delete;

		/// Ours has no application controller.
		virtual void setApplicationController(void*) {}

	protected:
		/// Takes ownership of both factories (either may be null) and registers them; the third
		/// argument stands for the host's data-annotation factory, which ours does not have.
		void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
		                       std::unique_ptr<AlgorithmControllerFactory> controllers, std::nullptr_t annotations = nullptr);

	private:
		std::unique_ptr<AlgorithmFactory> m_algorithmFactory;
		std::unique_ptr<AlgorithmControllerFactory> m_controllerFactory;
	};
}
