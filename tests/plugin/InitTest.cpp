/*
 * Checks what loading and initialising the real plug-in gives the host. The plug-in manager's
 * entry moves from loaded to initialised and reports the project version. Init registers seven
 * data components, one algorithm factory named Quorvane and the embedded repository in the
 * resource system. Most tests use the LoadedPluginTest fixture, which has already called init
 * once, so the second-init test calls it again on top. Expected file contents are read from the
 * source tree, and component defaults are compared through their configuration written as XML.
 */
#include "PluginFixture.h"

#include "model/BeamformingRois.h"
#include "model/ChannelDataLayout.h"
#include "model/PulseEchoEvent.h"
#include "model/Transducer.h"
#include "plugin/VelquariQuorvanePlugin.h"
#include "simulation/SimusCache.h"

#include <velquari/Core/Properties.h>
#include <velquari/Core/Resource.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <typeinfo>

namespace Velquari::US::Testing
{
	namespace
	{
		std::string sourceFile(const std::string& relativePath)
		{
			// Read in binary so the bytes compare exactly with a resource; a missing file gives an
			// empty string, which the callers reject with ASSERT_FALSE.
			std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		// Serialises everything the component writes into a fresh Properties, so two components
		// can be compared by their whole configuration.
		std::string configurationXml(const DataComponentBase& component)
		{
			Properties p;
			component.configuration(&p);
			return p.toXml();
		}

		// One registered data component: the id asked of the factory, the id the created object
		// reports, its dynamic type and a way to make a default instance to compare with.
		struct ComponentCase
		{
			std::string id;
			/// The id the created component reports (the type's own id).
			std::string typeId;
			// A reference is enough, since the std::type_info objects that typeid yields last for
			// the whole program.
			const std::type_info& type;
			std::function<std::unique_ptr<DataComponentBase>()> makeDefault;
		};

		template <class T>
		std::function<std::unique_ptr<DataComponentBase>()> maker()
		{
			return [] { return std::make_unique<T>(); };
		}
	}

	TEST(PluginInit, ThePluginObjectHasNoRepositoryBeforeInit)
	{
		LoadedPlugin loaded(pluginPath);
		auto* plugin = dynamic_cast<VelquariQuorvanePlugin*>(&loaded.plugin());
		ASSERT_NE(plugin, nullptr);
		EXPECT_EQ(plugin->repository(), nullptr);
		EXPECT_FALSE(Resource::query("VelquariQuorvanePlugin", "SamplingPositionMap.comp"));
	}

	TEST(PluginManagerOfThePlugin, ListedAsInitialisedWithTheProjectsVersionWhichNamesTheSimusCache)
	{
		// Reads the manager's list afresh on each call, so each check sees the entries as they are
		// at that moment.
		const auto quorvaneEntries = [] {
			std::vector<PluginManager::Entry> entries;
			for (const PluginManager::Entry& e : PluginManager::get())
				if (e.id == "Velquari.Quorvane")
					entries.push_back(e);
			return entries;
		};
		EXPECT_EQ(pluginVersionText(), "0.0.0");
		{
			LoadedPlugin loaded(pluginPath);
			ASSERT_EQ(quorvaneEntries().size(), 1u);
			EXPECT_EQ(quorvaneEntries().front().state, PluginManager::Loaded);
			// Only an initialised plug-in names the cache's version folder.
			EXPECT_EQ(pluginVersionText(), "0.0.0");
			ASSERT_EQ(loaded.init(), 0);
			EXPECT_EQ(quorvaneEntries().front().state, PluginManager::Initialized);
			EXPECT_EQ(loaded.plugin().version().toString(), QUORVANE_VERSION);
			EXPECT_EQ(pluginVersionText(), QUORVANE_VERSION);
		}
		// Leaving the scope unloads the plug-in, and with it its entry leaves the manager.
		EXPECT_TRUE(quorvaneEntries().empty());
	}

	TEST_F(LoadedPluginTest, InitRegistersTheSevenDataComponents)
	{
		// Two ids are aliases: PulseEchoSequence makes a FrameAcquisition and
		// UltrafastBeamformingRois a BeamformingRois, and each reports the id of the type it
		// makes.
		const std::vector<ComponentCase> cases = {
		    {"ChannelDataLayout", "ChannelDataLayout", typeid(ChannelDataLayout), maker<ChannelDataLayout>()},
		    {"FrameAcquisition", "FrameAcquisition", typeid(FrameAcquisition), maker<FrameAcquisition>()},
		    {"PulseEchoEvent", "PulseEchoEvent", typeid(PulseEchoEvent), maker<PulseEchoEvent>()},
		    {"Transducer", "Transducer", typeid(Transducer), maker<Transducer>()},
		    {"BeamformingRois", "BeamformingRois", typeid(BeamformingRois), maker<BeamformingRois>()},
		    {"PulseEchoSequence", "FrameAcquisition", typeid(FrameAcquisition), maker<FrameAcquisition>()},
		    {"UltrafastBeamformingRois", "BeamformingRois", typeid(BeamformingRois), maker<BeamformingRois>()},
		};
		// Ties this table to the fixture's list of component ids, so a component added to one and
		// not the other fails here.
		ASSERT_EQ(cases.size(), pluginComponentIds.size());
		DataComponentFactory& factory = DataComponentFactory::get();
		for (const ComponentCase& c : cases)
		{
			SCOPED_TRACE(c.id);
			ASSERT_TRUE(factory.contains(c.id));
			const std::unique_ptr<DataComponentBase> created = factory.create(c.id);
			ASSERT_NE(created, nullptr);
			// typeid on the dereferenced pointer gives the dynamic type, so a base or a wrong
			// subclass fails; the printed name shows what was made.
			EXPECT_TRUE(typeid(*created) == c.type) << typeid(*created).name();
			EXPECT_EQ(created->id(), c.typeId);
			// Equal to a default-constructed instance of the type.
			const std::unique_ptr<DataComponentBase> reference = c.makeDefault();
			EXPECT_TRUE(created->equals(*reference));
			// Compared both by equals and by the written configuration, so a difference that one
			// of them ignores still shows.
			EXPECT_EQ(configurationXml(*created), configurationXml(*reference));
		}
	}

	TEST_F(LoadedPluginTest, InitHandsTheFactoriesToTheHost)
	{
		const auto factories = FactoryRegistry::instance().algorithmFactories();
		// Exactly one factory; the simulated stream tests rely on this when they take the front of
		// this list.
		ASSERT_EQ(factories.size(), 1u);
		EXPECT_EQ(factories.front()->name(), "Quorvane");
	}

	TEST_F(LoadedPluginTest, InitAddsTheRepositoryToTheResourceSystem)
	{
		const auto bytes = Resource::get("VelquariQuorvanePlugin/SamplingPositionMap.comp");
		ASSERT_TRUE(bytes);
		const std::string expected = sourceFile("VelquariQuorvanePlugin/SamplingPositionMap.comp");
		ASSERT_FALSE(expected.empty());
		EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
		EXPECT_TRUE(Resource::query("VelquariQuorvanePlugin", "SamplingPositionMap.comp"));
		// The prefix is the resource system's business, not a part of the name.
		EXPECT_FALSE(Resource::query("VelquariQuorvanePlugin", "VelquariQuorvanePlugin/SamplingPositionMap.comp"));
	}

	TEST_F(LoadedPluginTest, ASecondInitReplacesTheRepositoryAndTheFactories)
	{
		auto* quorvane = dynamic_cast<VelquariQuorvanePlugin*>(&plugin->plugin());
		ASSERT_NE(quorvane, nullptr);
		// The fixture has already initialised the plug-in, so this is the second init.
		ASSERT_EQ(plugin->plugin().init(), 0);
		EXPECT_NE(quorvane->repository(), nullptr);
		// The first repository left the resource system before it was deleted: lookups only reach
		// the new one (under ASan a stale one would be a use after free).
		EXPECT_TRUE(Resource::get("VelquariQuorvanePlugin/SamplingPositionMap.comp"));
		// Still one factory and every component id: the second init replaces its registrations
		// instead of adding to them.
		EXPECT_EQ(FactoryRegistry::instance().algorithmFactories().size(), 1u);
		for (const std::string& id : pluginComponentIds)
			EXPECT_TRUE(DataComponentFactory::get().contains(id)) << id;
	}
}
