#pragma once

#include <velquari/Core/Version.h>

#include <string>
#include <vector>

namespace Velquari
{
	/// What the host sees of a loaded plug-in.
	class PluginBase
	{
	public:
		virtual ~PluginBase() = default;
		virtual std::string maker() const = 0;
		virtual std::string description() const = 0;
		/// Ids of the plug-ins this one needs.
		virtual std::vector<std::string> dependencies() const = 0;
		/// Registers the plug-in's factories, resources and component types; 0 for success.
		virtual int init() = 0;
		/// The plug-in's own version; 0.0.0 unless the plug-in says otherwise.
		virtual Utils::Version version() const { return Utils::Version(0, 0, 0); }
	};

	/// Constructed by a plug-in library's static initialiser: tells the host the id of the
	/// library being loaded before any entry point is called.
	class PluginAutoRegistrationGuard
	{
	public:
		using IdFunction = const char* (*)();
		explicit PluginAutoRegistrationGuard(IdFunction idFunction);
		~PluginAutoRegistrationGuard();
		PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
		PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

		/// Ids of the guards alive now, in construction order.
		static std::vector<std::string> registeredIds();

	private:
		IdFunction m_idFunction;
	};
}
