/*
 * Tests plug-in libraries loaded through their exported entry points, and the registry of plug-in
 * ids kept by PluginAutoRegistrationGuard. A LoadedPlugin reads and checks the library's
 * descriptor, creates the plug-in object, and on destruction destroys that object and unloads the
 * library. The library's static guard adds its id at load and removes it at unload, so
 * isRegistered shows whether the library is loaded. Each refusal throws std::runtime_error with a
 * message that names the path and the reason, and the library is unloaded again.
 */
#include <velquari/Core/PluginManager.h>

#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

using namespace Velquari;

namespace
{
	// Searches a copy of the registry, taken at the moment of the call.
	bool isRegistered(const std::string& id)
	{
		const auto ids = PluginAutoRegistrationGuard::registeredIds();
		return std::find(ids.begin(), ids.end(), id) != ids.end();
	}

	// Loads and at once unloads the plug-in. It returns the runtime_error message, or "no
	// exception" if loading succeeded. Other exception types propagate out.
	std::string loadError(const std::string& path)
	{
		try
		{
			LoadedPlugin plugin(path);
		}
		catch (const std::runtime_error& e)
		{
			return e.what();
		}
		return "no exception";
	}
}

TEST(LoadedPlugin, LoadsThroughTheEntryPointsAndUnloadsCleanly)
{
	Testing::LogCapture log;
	EXPECT_FALSE(isRegistered("Test.Plugin"));
	{
		LoadedPlugin loaded(TEST_PLUGIN_0);
		// The library's static guard ran at load.
		EXPECT_TRUE(isRegistered("Test.Plugin"));
		EXPECT_EQ(loaded.id(), "Test.Plugin");
		EXPECT_EQ(loaded.descriptor(),
		          "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=MSC_VER:1929,IDL:0|pluginversion=");
		EXPECT_EQ(loaded.plugin().maker(), "Test maker");
		EXPECT_EQ(loaded.plugin().dependencies(), std::vector<std::string>{"Velquari.US"});
		EXPECT_EQ(loaded.plugin().init(), 42);
		// The object still exists while the LoadedPlugin is in scope.
		EXPECT_FALSE(log.contains(Log::Info, "TestPlugin", "destroyed"));
	}
	// The object's destructor ran (from the library's code, so before the unload), and the
	// unload ran the library's at-exit handlers.
	EXPECT_TRUE(log.contains(Log::Info, "TestPlugin", "destroyed"));
	EXPECT_FALSE(isRegistered("Test.Plugin"));
}

TEST(LoadedPlugin, CanBeLoadedAgainAfterUnloading)
{
	// The second load succeeds, so the unload left nothing registered or held that would block it.
	for (int i = 0; i < 2; ++i)
	{
		LoadedPlugin loaded(TEST_PLUGIN_0);
		EXPECT_EQ(loaded.id(), "Test.Plugin");
	}
}

TEST(LoadedPlugin, RefusalsNameTheReason)
{
	const std::string wrongMagic = TEST_PLUGIN_1;
	const std::string otherVersion = TEST_PLUGIN_2;
	const std::string noCreate = TEST_PLUGIN_3;
	const std::string throwing = TEST_PLUGIN_4;
	const std::string noVersion = TEST_PLUGIN_5;
	struct Case
	{
		std::string path;
		std::string message;
	};
	const Case cases[] = {
	    {wrongMagic, "Plug-in '" + wrongMagic +
	                     "' is not a Velquari plug-in: its descriptor does not start with "
	                     "'__VELQUARI_PLUGIN_V2_MAGIC_STRING__|'"},
	    {otherVersion, "Plug-in '" + otherVersion + "' was built for host version '4.5.01', this host is version '4.5.0'"},
	    {noCreate, "Plug-in '" + noCreate + "' does not export 'velquariCreatePlugin'"},
	    {throwing, "Plug-in '" + throwing + "' failed to create its plug-in object: out of test memory"},
	    // The text "hostversion=4.5.0" inside another field does not count.
	    {noVersion, "Plug-in '" + noVersion + "' does not name the host version it was built for"},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(loadError(c.path), c.message);
		// The refused library was unloaded again.
		EXPECT_FALSE(isRegistered("Test.Plugin")) << c.path;
	}
}

TEST(LoadedPlugin, MissingFileReportsTheLoaderError)
{
	const std::string path = "/nonexistent/libnothing.so";
	const std::string error = loadError(path);
	// The loader's own text after the prefix differs by platform, so only the prefix is checked,
	// and that something follows it.
	const std::string prefix = "Cannot load plug-in '" + path + "': ";
	EXPECT_EQ(error.substr(0, prefix.size()), prefix);
	EXPECT_GT(error.size(), prefix.size());
}

TEST(LoadedPlugin, ALibraryWithoutEntryPoints)
{
	// The C library is loadable but exports none of the three entry points.
	EXPECT_EQ(loadError("libc.so.6"), "Plug-in 'libc.so.6' does not export 'velquariPluginDescriptor'");
}

TEST(PluginAutoRegistrationGuard, KeepsIdsInConstructionOrderWhileAlive)
{
	// Comparing against this snapshot makes the test independent of guards registered elsewhere.
	const auto before = PluginAutoRegistrationGuard::registeredIds();
	{
		PluginAutoRegistrationGuard a([] { return "Test.A"; });
		{
			PluginAutoRegistrationGuard b([] { return "Test.B"; });
			auto ids = PluginAutoRegistrationGuard::registeredIds();
			ASSERT_EQ(ids.size(), before.size() + 2);
			// Ids are appended in construction order.
			EXPECT_EQ(ids[ids.size() - 2], "Test.A");
			EXPECT_EQ(ids.back(), "Test.B");
		}
		EXPECT_TRUE(isRegistered("Test.A"));
		// A guard's id is removed when the guard is destroyed, while the outer guard's id stays.
		EXPECT_FALSE(isRegistered("Test.B"));
	}
	EXPECT_EQ(PluginAutoRegistrationGuard::registeredIds(), before);
}

TEST(PluginAutoRegistrationGuard, AMissingIdIsReportedNotRegistered)
{
	Testing::LogCapture log;
	const auto before = PluginAutoRegistrationGuard::registeredIds();
	PluginAutoRegistrationGuard none(nullptr);
	PluginAutoRegistrationGuard null([]() -> const char* { return nullptr; });
	EXPECT_EQ(PluginAutoRegistrationGuard::registeredIds(), before);
	// A null function and a function returning null each log one warning, and neither adds an id.
	EXPECT_EQ(log.entries().size(), 2u);
	EXPECT_TRUE(log.contains(Log::Warning, "PluginAutoRegistrationGuard", "A plug-in library registered without an id"));
}
