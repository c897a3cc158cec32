// The three entry points the host's plug-in loader looks up, under plain C names, and the
// registration guard that tells the host the plug-in's id as soon as the library is loaded.

#include "plugin/VelquariQuorvanePlugin.h"

#include <velquari/Core/Plugin.h>

#define QUORVANE_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C"
{
	/// Magic text, host version and build flags the loader checks; the plug-in version is empty.
	QUORVANE_PLUGIN_EXPORT extern const char* velquariPluginDescriptor;
	QUORVANE_PLUGIN_EXPORT const char* velquariPluginId();
	/// A new plug-in object, owned by the host, which deletes it through `PluginBase`.
	QUORVANE_PLUGIN_EXPORT Velquari::PluginBase* velquariCreatePlugin();
}

const char* velquariPluginDescriptor =
    "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=MSC_VER:1929,IDL:0|pluginversion=";

const char* velquariPluginId()
{
	return "Velquari.Quorvane";
}

Velquari::PluginBase* velquariCreatePlugin()
{
	return new Velquari::US::VelquariQuorvanePlugin();
}

namespace
{
	const char* autoRegistrationId()
	{
		return "Velquari.Quorvane";
	}

	// Constructed when the library is loaded, destroyed when it is unloaded.
	const Velquari::PluginAutoRegistrationGuard autoRegistration(&autoRegistrationId);
}
