/*
 * Checks that the plug-in library can be unloaded completely. Once its plug-in object is destroyed
 * and its last handle closed, the host's registries must hold nothing from it and no page of the
 * file may stay mapped. RegistryState takes a snapshot of the registries when it is constructed,
 * so each test takes one before loading and compares later snapshots with it. The PluginUnload
 * fixture first requires that the plug-in is not mapped and that every libVelquari library it
 * needs is already loaded. A last test shows that the mapping checks do report a library that a
 * process-unique symbol keeps in memory.
 */
#include "plugin/library/ElfFile.h"
#include "plugin/library/PluginLibrary.h"

#include <velquari/Core/Plugin.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Core/Resource.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/DataList.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <memory>

namespace Velquari::US::Testing
{
	namespace
	{
		/// What the host's registries hold that could point into a plug-in library.
		struct RegistryState
		{
			// Every member is read at construction. A const RegistryState taken before an action
			// and another taken after it therefore compare two fixed states.
			std::vector<std::string> componentIds = DataComponentFactory::get().ids();
			std::size_t algorithmFactories = FactoryRegistry::instance().algorithmFactories().size();
			// This asks whether the plug-in's resource can be resolved, which is true only while
			// something has registered its repository.
			bool repositoryFound = Resource::query("VelquariQuorvanePlugin", "SamplingPositionMap.comp").has_value();
			bool guard = guardRegistered("Velquari.Quorvane");
		};

		bool containsAny(const std::vector<std::string>& ids, const std::vector<std::string>& wanted)
		{
			// Returns true when at least one wanted id occurs in ids. An empty wanted list gives
			// false.
			return std::any_of(wanted.begin(), wanted.end(),
			                   [&](const std::string& id) { return std::count(ids.begin(), ids.end(), id) > 0; });
		}

		/// Unloading is tested as a host does it: the host libraries the plug-in was linked
		/// against are loaded before it (this program links them) and stay after it. Everything
		/// the plug-in binds to in them must not keep the plug-in in memory.
		class PluginUnload : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				ASSERT_FALSE(pluginLibraryMapped()) << "an earlier test left the plug-in loaded";
				std::vector<std::string> hostLibraries;
				// The plug-in's DT_NEEDED list is read from its ELF file. rfind at position 0 is a
				// prefix test, so only names that start with libVelquari count as host libraries.
				for (const std::string& needed : ElfFile(pluginPath).neededLibraries)
					if (needed.rfind("libVelquari", 0) == 0)
						hostLibraries.push_back(needed);
				// Without this check, an empty list would let the loaded-before loop pass without
				// checking anything.
				ASSERT_FALSE(hostLibraries.empty());
				for (const std::string& library : hostLibraries)
					ASSERT_TRUE(libraryLoaded(library)) << library << " is not loaded before the plug-in";
			}
		};
	}

	TEST_F(PluginUnload, DestroyingThePluginWithdrawsEverythingInitRegisteredAndUnloadingUnmapsIt)
	{
		const RegistryState before;
		ASSERT_FALSE(containsAny(before.componentIds, pluginComponentIds));
		ASSERT_FALSE(before.repositoryFound);
		ASSERT_FALSE(before.guard);

		void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(handle, nullptr) << dlerror();
		using CreateFunction = PluginBase* (*)();
		const auto create = reinterpret_cast<CreateFunction>(dlsym(handle, "velquariCreatePlugin"));
		ASSERT_NE(create, nullptr);
		// A unique_ptr owns the plug-in so that reset() can destroy it at a chosen point before
		// dlclose, while the destructor's code is still mapped.
		std::unique_ptr<PluginBase> plugin(create());
		ASSERT_EQ(plugin->init(), 0);
		{
			const RegistryState loaded;
			// init adds exactly one algorithm factory to the registry.
			EXPECT_EQ(loaded.algorithmFactories, before.algorithmFactories + 1);
			EXPECT_TRUE(loaded.repositoryFound);
			EXPECT_TRUE(loaded.guard);
			for (const std::string& id : pluginComponentIds)
				EXPECT_TRUE(DataComponentFactory::get().contains(id)) << id;
		}

		// The plug-in object goes first, while the library is still loaded.
		plugin.reset();
		// Destroying the object withdraws the components, the factory and the repository. The
		// guard stays because it belongs to the loaded library, not to the plug-in object.
		const RegistryState destroyed;
		EXPECT_EQ(destroyed.componentIds, before.componentIds);
		EXPECT_EQ(destroyed.algorithmFactories, before.algorithmFactories);
		EXPECT_FALSE(destroyed.repositoryFound);
		EXPECT_TRUE(destroyed.guard);

		// dlclose returns 0 on success. Since this is the only handle, the library must be
		// unloaded and unmapped after this call.
		ASSERT_EQ(dlclose(handle), 0) << dlerror();
		EXPECT_FALSE(libraryLoaded(pluginPath));
		EXPECT_FALSE(fileMapped(pluginPath));
		const RegistryState unloaded;
		EXPECT_FALSE(unloaded.guard);
		EXPECT_EQ(unloaded.componentIds, before.componentIds);
	}

	TEST_F(PluginUnload, EveryUseLeavesNothingBehindAfterUnloading)
	{
		const RegistryState before;
		// Two rounds show that loading again after a full unload starts from the same state and
		// unloads cleanly again.
		for (int round = 0; round < 2; ++round)
		{
			SCOPED_TRACE(round);
			{
				LoadedPlugin loaded(pluginPath);
				ASSERT_EQ(loaded.plugin().init(), 0);
				// init is called a second time and must also succeed. The after-state below shows
				// that the repeated registration leaves nothing behind either.
				ASSERT_EQ(loaded.plugin().init(), 0);
				// Components, a deciphered resource and every create function of the factory (for
				// no input): the plug-in's statics are reached before it is unloaded.
				for (const std::string& id : pluginComponentIds)
					EXPECT_TRUE(DataComponentFactory::get().create(id)) << id;
				EXPECT_TRUE(Resource::get("VelquariQuorvanePlugin/SamplingPositionMap.comp"));
				int descriptors = 0;
				for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
					if (factory->name() == "Quorvane")
						for (const AlgorithmFactory::Descriptor& descriptor : factory->algorithmDescriptors())
						{
							// Each create function runs with an empty DataList and its result is
							// ignored. All that matters here is that the plug-in's code and
							// statics have been reached before unloading.
							descriptor.create(DataList());
							++descriptors;
						}
				EXPECT_GT(descriptors, 0);
			}
			// This snapshot is taken after LoadedPlugin has left its scope, which destroys the
			// plug-in and closes the library.
			const RegistryState after;
			EXPECT_EQ(after.componentIds, before.componentIds);
			EXPECT_EQ(after.algorithmFactories, before.algorithmFactories);
			EXPECT_FALSE(after.repositoryFound);
			EXPECT_FALSE(after.guard);
			EXPECT_FALSE(libraryLoaded(pluginPath));
			EXPECT_FALSE(fileMapped(pluginPath));
			// With the library gone, the factory must no longer create a component that only the
			// plug-in registered.
			EXPECT_FALSE(DataComponentFactory::get().create("PulseEchoSequence"));
		}
	}
}

namespace Velquari::US::Testing
{
	// This is a control for the checks above. It shows that libraryLoaded and fileMapped do report
	// a library that dlclose cannot unload, so their false results in the other tests carry
	// weight.
	TEST(PluginUnloadChecks, SeeALibraryThatAProcessUniqueSymbolKeepsMapped)
	{
		const std::string pinned = PINNED_LIBRARY_PATH;
		const ElfFile file(pinned);
		// The helper's own ELF table must show a defined STB_GNU_UNIQUE symbol, so that the
		// pinning seen below has this cause.
		EXPECT_TRUE(std::any_of(file.dynamicSymbols.begin(), file.dynamicSymbols.end(), [](const DynamicSymbol& s) {
			return s.defined && s.binding == STB_GNU_UNIQUE && demangle(s.name) == "PinnedCounter::value";
		}));

		ASSERT_FALSE(libraryLoaded(pinned));
		ASSERT_FALSE(fileMapped(pinned));
		void* handle = dlopen(pinned.c_str(), RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(handle, nullptr) << dlerror();
		using Touch = int (*)();
		const auto touch = reinterpret_cast<Touch>(dlsym(handle, "pinnedLibraryTouch"));
		ASSERT_NE(touch, nullptr);
		// Calling into the library binds its process-unique symbol, which happens before the
		// library is closed.
		EXPECT_EQ(touch(), 1);
		ASSERT_EQ(dlclose(handle), 0);
		// Even though dlclose returned 0, the library is still loaded and its file still mapped.
		EXPECT_TRUE(libraryLoaded(pinned));
		EXPECT_TRUE(fileMapped(pinned));
	}
}
