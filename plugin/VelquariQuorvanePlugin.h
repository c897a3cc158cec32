#pragma once

#include <velquari/Lib/VelquariLibPlugin.h>

#include <memory>
#include <string>
#include <vector>

namespace Velquari
{
	struct Repository_VelquariQuorvanePlugin;
}

namespace Velquari::US
{
	/// The plug-in object the host creates through `velquariCreatePlugin`. `init` hands the
	/// algorithm and controller factories to the host, adds the resource repository to the host's
	/// resource system and registers the data-component types.
	///
	/// Everything `init` registers is withdrawn again when the object is destroyed (the factories
	/// by the `VelquariLibPlugin` base, the repository and the component creators here), so that
	/// once the library is unloaded no registry of the host points into it.
	class VelquariQuorvanePlugin : public VelquariLibPlugin
	{
	public:
		VelquariQuorvanePlugin();
		~VelquariQuorvanePlugin() override;

		std::string maker() const override;
		/// "Plugin for the acquisition, processing and representation of low level ultrasound data".
		std::string description() const override;
		/// "Velquari.US", then "Velquari.Stream".
		std::vector<std::string> dependencies() const override;
		/// Factories, repository and the seven data-component creators; returns 0. A second call
		/// replaces the factories and the repository.
		int init() override;
		/// The project's version (it names the folder of the SIMUS cache).
		Utils::Version version() const override;

		/// The repository made by `init`, or null before it.
		Repository_VelquariQuorvanePlugin* repository() const { return m_repository.get(); }

	private:
		void registerDataComponents();

		std::unique_ptr<Repository_VelquariQuorvanePlugin> m_repository;
		/// Ids whose creators `init` registered, withdrawn by the destructor.
		std::vector<std::string> m_componentIds;
	};
}
