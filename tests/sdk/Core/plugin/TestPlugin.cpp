// A minimal plug-in library for the plug-in manager's tests. TEST_PLUGIN_VARIANT selects:
// 0 a valid plug-in, 1 a descriptor without the magic prefix, 2 a descriptor for another host
// version, 3 no create function, 4 a create function that throws, 5 a descriptor without host version.
#include <velquari/Core/Log.h>
#include <velquari/Core/Plugin.h>

#include <stdexcept>

#ifndef TEST_PLUGIN_VARIANT
#define TEST_PLUGIN_VARIANT 0
#endif

namespace
{
	class TestPlugin : public Velquari::PluginBase
	{
	public:
		~TestPlugin() override { Velquari::Log::log(Velquari::Log::Info, "TestPlugin", "destroyed"); }
		std::string maker() const override { return "Test maker"; }
		std::string description() const override { return "A plug-in for tests"; }
		std::vector<std::string> dependencies() const override { return {"Velquari.US"}; }
		int init() override { return 42; }
	};

	const char* pluginId() { return "Test.Plugin"; }

	const Velquari::PluginAutoRegistrationGuard guard(&pluginId);
}

extern "C"
{
#if TEST_PLUGIN_VARIANT == 1
	__attribute__((visibility("default"))) const char* velquariPluginDescriptor =
	    "__SOMETHING_ELSE__|hostversion=4.5.0|pluginversion=";
#elif TEST_PLUGIN_VARIANT == 2
	__attribute__((visibility("default"))) const char* velquariPluginDescriptor =
	    "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.01|buildflags=MSC_VER:1929,IDL:0|pluginversion=";
#elif TEST_PLUGIN_VARIANT == 5
	__attribute__((visibility("default"))) const char* velquariPluginDescriptor =
	    "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|buildflags=hostversion=4.5.0|pluginversion=";
#else
	__attribute__((visibility("default"))) const char* velquariPluginDescriptor =
	    "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=MSC_VER:1929,IDL:0|pluginversion=";
#endif

	__attribute__((visibility("default"))) const char* velquariPluginId() { return pluginId(); }

#if TEST_PLUGIN_VARIANT != 3
	__attribute__((visibility("default"))) Velquari::PluginBase* velquariCreatePlugin()
	{
#if TEST_PLUGIN_VARIANT == 4
		throw std::runtime_error("out of test memory");
#else
		return new TestPlugin();
#endif
	}
#endif
}
