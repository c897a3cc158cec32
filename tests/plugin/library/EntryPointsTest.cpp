/*
 * Checks the plug-in library's three C entry points in two ways: directly through dlopen and
 * dlsym, and through the host's LoadedPlugin loader. RawLibrary opens the library in its member
 * initializer and closes it in its destructor, so a block scope sets exactly how long the library
 * stays loaded. The first test uses that to watch the auto-registration guard appear on dlopen and
 * disappear on dlclose. That only works if nothing else holds the library open, which is why the
 * test first asserts that the library is not mapped.
 */
#include "plugin/library/PluginLibrary.h"

#include <velquari/Core/Plugin.h>
#include <velquari/Core/PluginManager.h>

#include <gtest/gtest.h>

#include <dlfcn.h>


namespace Velquari::US::Testing
{
	namespace
	{
		// This is the whole descriptor text the library exports. Both the raw symbol check and the
		// host loader compare against all of it, so a change to the library's descriptor must be
		// made here too.
		constexpr const char* descriptorText =
		    "__VELQUARI_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=MSC_VER:1929,IDL:0|pluginversion=";

		/// The library opened with dlopen alone: nothing of it has been called yet.
		struct RawLibrary
		{
			// RTLD_NOW resolves every symbol when the library is opened, so an unresolvable
			// reference makes dlopen fail here rather than at a later call. A null handle is left
			// for each test to assert, with dlerror() giving the reason.
			void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
			~RawLibrary()
			{
				// The handle is null when dlopen failed, and in that case there is nothing to
				// close.
				if (handle)
					dlclose(handle);
			}
			void* symbol(const char* name) const { return dlsym(handle, name); }
		};
	}

	TEST(PluginEntryPoints, LoadingRegistersTheIdBeforeAnyPluginObjectExists)
	{
		// The guard lives exactly as long as the library is loaded.
		ASSERT_FALSE(pluginLibraryMapped());
		ASSERT_FALSE(guardRegistered("Velquari.Quorvane"));
		{
			RawLibrary library;
			ASSERT_NE(library.handle, nullptr) << dlerror();
			EXPECT_TRUE(guardRegistered("Velquari.Quorvane"));

			// The descriptor symbol is a data object that holds a pointer to the text, not the
			// text itself. So the address from dlsym is read as a pointer to a const char pointer
			// and dereferenced once.
			const auto* descriptor = static_cast<const char* const*>(library.symbol("velquariPluginDescriptor"));
			ASSERT_NE(descriptor, nullptr);
			EXPECT_STREQ(*descriptor, descriptorText);

			using IdFunction = const char* (*)();
			const auto id = reinterpret_cast<IdFunction>(library.symbol("velquariPluginId"));
			ASSERT_NE(id, nullptr);
			EXPECT_STREQ(id(), "Velquari.Quorvane");
			EXPECT_NE(library.symbol("velquariCreatePlugin"), nullptr);
		}
		// Leaving the block runs RawLibrary's dlclose on the only handle. After that the guard
		// must be gone and no page of the file may remain mapped.
		EXPECT_FALSE(guardRegistered("Velquari.Quorvane"));
		EXPECT_FALSE(pluginLibraryMapped());
	}

	TEST(PluginEntryPoints, EntryPointsHavePlainCNames)
	{
		RawLibrary library;
		ASSERT_NE(library.handle, nullptr) << dlerror();
		for (const char* name : {"velquariPluginDescriptor", "velquariPluginId", "velquariCreatePlugin"})
		{
			Dl_info info{};
			void* address = library.symbol(name);
			ASSERT_NE(address, nullptr) << name;
			// dladdr maps the address back to the symbol that contains it. A nonzero result with a
			// name equal to the looked-up one shows the entry point is exported under its
			// unmangled C name.
			ASSERT_NE(dladdr(address, &info), 0) << name;
			ASSERT_NE(info.dli_sname, nullptr) << name;
			EXPECT_STREQ(info.dli_sname, name);
		}
	}

	TEST(PluginEntryPoints, TheHostLoaderAcceptsThePlugin)
	{
		LoadedPlugin loaded(pluginPath);
		EXPECT_EQ(loaded.id(), "Velquari.Quorvane");
		EXPECT_EQ(loaded.descriptor(), descriptorText);
		PluginBase& plugin = loaded.plugin();
		EXPECT_FALSE(plugin.maker().empty());
		EXPECT_EQ(plugin.description(),
		          "Plugin for the acquisition, processing and representation of low level ultrasound data");
		EXPECT_EQ(plugin.dependencies(), (std::vector<std::string>{"Velquari.US", "Velquari.Stream"}));
	}
}
