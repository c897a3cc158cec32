/*
 * Loads the plug-in library by hand with dlopen and takes snapshots of the host's registries
 * before loading, while loaded, after destroying the plug-in and after dlclose. Destroying the
 * plug-in object must withdraw the data component ids, the algorithm factory and the resource
 * repository that `init` added. The auto-registration guard id stays until the library is
 * unmapped. The second test repeats load, double init and unload twice and expects the registries
 * to come back to their first state each time.
 */
#include "PluginFixture.h"

#include <velquari/Core/Plugin.h>
#include <velquari/Core/Resource.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <dlfcn.h>

#include <algorithm>

namespace Velquari::US::Testing
{
	namespace
	{
		/// What the host's registries hold that could point into a plug-in library.
		struct RegistryState
		{
			// Every field is filled in when the object is built, so each `const RegistryState` is
			// a snapshot of that moment.
			std::vector<std::string> componentIds = DataComponentFactory::get().ids();
			std::size_t algorithmFactories = FactoryRegistry::instance().algorithmFactories().size();
			bool repositoryFound = Resource::query("VelquariQuorvanePlugin", "SamplingPositionMap.comp").has_value();
			std::vector<std::string> guards = PluginAutoRegistrationGuard::registeredIds();
		};

		bool containsAny(const std::vector<std::string>& ids, const std::vector<std::string>& wanted)
		{
			// True when at least one wanted id occurs in `ids`; an empty `wanted` gives false.
			return std::any_of(wanted.begin(), wanted.end(),
			                   [&](const std::string& id) { return std::count(ids.begin(), ids.end(), id) > 0; });
		}
	}

	TEST(PluginUnload, DestroyingThePluginWithdrawsEverythingInitRegistered)
	{
		const RegistryState before;
		ASSERT_FALSE(containsAny(before.componentIds, pluginComponentIds));
		ASSERT_FALSE(before.repositoryFound);

		void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(handle, nullptr) << dlerror();
		using CreateFunction = PluginBase* (*)();
		const auto create = reinterpret_cast<CreateFunction>(dlsym(handle, "velquariCreatePlugin"));
		ASSERT_NE(create, nullptr);
		// The unique_ptr lets the plug-in object be destroyed with `reset` while its code is still
		// mapped, before `dlclose`.
		std::unique_ptr<PluginBase> plugin(create());
		ASSERT_EQ(plugin->init(), 0);
		{
			const RegistryState loaded;
			// Init adds exactly one algorithm factory.
			EXPECT_EQ(loaded.algorithmFactories, before.algorithmFactories + 1);
			EXPECT_TRUE(loaded.repositoryFound);
			for (const std::string& id : pluginComponentIds)
				EXPECT_TRUE(DataComponentFactory::get().contains(id)) << id;
		}

		// The plug-in object goes first, while the library is still loaded.
		plugin.reset();
		const RegistryState destroyed;
		EXPECT_EQ(destroyed.componentIds, before.componentIds);
		EXPECT_EQ(destroyed.algorithmFactories, before.algorithmFactories);
		EXPECT_FALSE(destroyed.repositoryFound);
		// The guard is still registered after the plug-in object is gone.
		EXPECT_TRUE(containsAny(destroyed.guards, {"Velquari.Quorvane"}));

		ASSERT_EQ(dlclose(handle), 0);
		const RegistryState unloaded;
		// dlclose need not unmap the library, so the guard id is expected to be present exactly
		// when the library is still mapped.
		EXPECT_EQ(containsAny(unloaded.guards, {"Velquari.Quorvane"}), pluginLibraryMapped());
		EXPECT_EQ(unloaded.componentIds, before.componentIds);
	}

	TEST(PluginUnload, LoadInitUnloadTwice)
	{
		const RegistryState before;
		for (int round = 0; round < 2; ++round)
		{
			SCOPED_TRACE(round);
			{
				LoadedPlugin loaded(pluginPath);
				ASSERT_EQ(loaded.plugin().init(), 0);
				// A second `init` must also return 0 and must still leave nothing behind once the
				// plug-in is unloaded.
				ASSERT_EQ(loaded.plugin().init(), 0);
				EXPECT_TRUE(DataComponentFactory::get().create("PulseEchoSequence"));
				EXPECT_TRUE(Resource::get("VelquariQuorvanePlugin/SamplingPositionMap.comp"));
			}
			const RegistryState after;
			EXPECT_EQ(after.componentIds, before.componentIds);
			EXPECT_EQ(after.algorithmFactories, before.algorithmFactories);
			EXPECT_FALSE(after.repositoryFound);
			EXPECT_EQ(containsAny(after.guards, {"Velquari.Quorvane"}), pluginLibraryMapped());
			// Once the plug-in is unloaded, its component can no longer be created.
			EXPECT_FALSE(DataComponentFactory::get().create("PulseEchoSequence"));
		}
	}
}
