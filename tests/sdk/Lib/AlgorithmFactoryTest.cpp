/*
 * Tests how an algorithm factory registers algorithm classes under ids prefixed with the factory's
 * name, derives display names from menu paths, and creates instances through each class's static
 * createCompatible. Four local classes cover the cases: one accepting exactly one image set, one
 * always declining, one throwing when asked to create, and an IO algorithm accepting empty input.
 * createCompatible is called with a null output pointer to ask about compatibility only, and with
 * a real one to create, so the throwing class is listed as compatible yet fails on creation. A log
 * capture checks which failures are reported and at what level.
 */
#include <velquari/Lib/AlgorithmFactory.h>

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/SharedImageSet.h>

#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velquari;

namespace
{
	// Accepts exactly one image set; counts what the factory does to it.
	class Accepting : public Algorithm
	{
	public:
		Accepting() : gain("gain", 1.0, this) {}
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			// Both checks together mean the list holds one item and that item is an image set.
			if (data.getImages().size() != 1 || data.size() != 1)
				return false;
			// With a null out the call only answers whether the data fits; nothing is allocated.
			if (out)
				*out = new Accepting();
			return true;
		}
		void compute() override { setStatus(Success); }
		Parameter<double> gain;
	};

	class Declining : public Algorithm
	{
	public:
		static bool createCompatible(const DataList&, Algorithm**) { return false; }
		void compute() override {}
	};

	class Throwing : public Algorithm
	{
	public:
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			// Throws only on creation; the compatibility question still gets true.
			if (out)
				throw std::runtime_error("no device available");
			return true;
		}
		void compute() override {}
	};

	class Importer : public IoAlgorithm
	{
	public:
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.size() != 0)
				return false;
			if (out)
				*out = new Importer();
			return true;
		}
		void compute() override {}
		// Counts the calls so a test can see the factory applies the global settings exactly once
		// to an IO algorithm it creates.
		void configureFromGlobalSettings() override { ++globalSettingsApplied; }
		int globalSettingsApplied = 0;
	};

	// Registers the same four classes as the plug-in would, under the factory "Test".
	class TestFactory : public AlgorithmFactory
	{
	public:
		TestFactory() : AlgorithmFactory("Test")
		{
			registerAlgorithm<Importer>("Importer", "IO;Streaming;Import Things");
			registerAlgorithm<Accepting>("Accepting", "Ultrasound;Accepting", 0);
			// The third argument is stored as the descriptor's flags; the test reads 2 back from
			// d[2].flags.
			registerAlgorithm<Declining>("Declining", "Ultrasound;Advanced;Declining", 2);
			registerAlgorithm<Throwing>("Throwing", "Ultrasound;Throwing");
		}
	};

	// Builds an image set to pass as input; Accepting takes a list holding just this set.
	SharedImageSet makeSet()
	{
		SharedImageSet set;
		set.setKind(2);
		set.setModality(4);
		return set;
	}
}

TEST(AlgorithmFactory, DescriptorsInRegistrationOrderWithFullIds)
{
	TestFactory factory;
	const auto& d = factory.algorithmDescriptors();
	ASSERT_EQ(d.size(), 4u);
	// Each id is the factory name, a dot and the registered name; each display name is the last
	// part of the menu path, so Importer shows as "Import Things".
	const char* ids[] = {"Test.Importer", "Test.Accepting", "Test.Declining", "Test.Throwing"};
	const char* names[] = {"Import Things", "Accepting", "Declining", "Throwing"};
	for (std::size_t i = 0; i < 4; ++i)
	{
		EXPECT_EQ(d[i].id, ids[i]);
		EXPECT_EQ(d[i].displayName(), names[i]);
		EXPECT_TRUE(d[i].enabled);
	}
	EXPECT_EQ(d[2].flags, 2);
	EXPECT_EQ(d[2].menuPath, "Ultrasound;Advanced;Declining");
	EXPECT_EQ(factory.idOf(typeid(Accepting)), "Test.Accepting");
	// A type never registered gives an empty id.
	EXPECT_EQ(factory.idOf(typeid(int)), "");
	EXPECT_EQ(factory.algorithmDescriptor("Test.Throwing"), &d[3]);
	// Lookup needs the full id; the bare registered name finds nothing.
	EXPECT_EQ(factory.algorithmDescriptor("Throwing"), nullptr);

	AlgorithmFactory unnamed("");
	// With an empty factory name no prefix and no dot are added.
	EXPECT_EQ(unnamed.fullId("Beamforming"), "Beamforming");
}

TEST(AlgorithmFactory, DisplayNameIsTheLastPartOfTheMenuPath)
{
	// Trailing separators are dropped ("A;;" gives "A"), but a path of a lone ";" comes back
	// unchanged, and an empty path gives an empty name.
	const std::pair<const char*, const char*> cases[] = {
	    {"Ultrasound;Beamforming", "Beamforming"},
	    {"Ultrasound;Advanced;Execute Stream Algorithm", "Execute Stream Algorithm"},
	    {"IO;Streaming;Simulated Ultrasound Channel Data", "Simulated Ultrasound Channel Data"},
	    {"Plain", "Plain"},
	    {"Trailing;", "Trailing"},
	    {"A;;", "A"},
	    {";", ";"},
	    {"", ""},
	};
	for (const auto& [path, name] : cases)
	{
		AlgorithmFactory::Descriptor d;
		d.menuPath = path;
		EXPECT_EQ(d.displayName(), name) << "'" << path << "'";
	}
}

TEST(AlgorithmFactory, DuplicateFullIdWarnsAndKeepsTheFirst)
{
	Testing::LogCapture log;
	TestFactory factory;
	EXPECT_EQ(log.count(), 0);
	// Same registered name, so the same full id Test.Accepting: the first descriptor stays, no
	// entry is added, and Declining keeps its own id.
	factory.registerAlgorithm<Declining>("Accepting", "Elsewhere;Other");
	ASSERT_EQ(factory.algorithmDescriptors().size(), 4u);
	EXPECT_EQ(factory.algorithmDescriptors()[1].menuPath, "Ultrasound;Accepting");
	EXPECT_EQ(factory.idOf(typeid(Declining)), "Test.Declining");
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_TRUE(log.contains(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Test.Accepting"));

	// A class registered again under a new id is known by the newer id.
	factory.registerAlgorithm<Declining>("DecliningToo", "Ultrasound;Declining Too");
	EXPECT_EQ(factory.algorithmDescriptors().size(), 5u);
	EXPECT_EQ(factory.idOf(typeid(Declining)), "Test.DecliningToo");
}

TEST(AlgorithmFactory, CreationGivesFactoryInfoAndAppliesPreset)
{
	SharedImageSet set = makeSet();
	const DataList data{&set};
	TestFactory factory;
	Properties preset;
	preset.setParam("gain", 3.5);
	// The preset is applied to the new instance after creation, so gain reads 3.5 instead of the
	// constructor's 1.0.
	factory.registerAlgorithm<Accepting>("Preset", "Ultrasound;Presets;Accepting x3.5", 0, preset);

	auto algorithm = factory.instantiateAlgorithm("Test.Accepting", data);
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->factoryInfo().id, "Test.Accepting");
	EXPECT_EQ(algorithm->factoryInfo().name, "Accepting");
	// factoryInfo keeps the data list the algorithm was created for.
	EXPECT_EQ(algorithm->factoryInfo().data.items(), data.items());
	EXPECT_EQ(static_cast<Accepting&>(*algorithm).gain.value(), 1.0);

	auto preconfigured = factory.instantiateAlgorithm("Test.Preset", data);
	ASSERT_NE(preconfigured, nullptr);
	EXPECT_EQ(preconfigured->factoryInfo().name, "Accepting x3.5");
	EXPECT_EQ(static_cast<Accepting&>(*preconfigured).gain.value(), 3.5);

	EXPECT_EQ(factory.instantiateAlgorithm("Test.Unknown", data), nullptr);
	// Accepting declines an empty list, so the factory returns null.
	EXPECT_EQ(factory.instantiateAlgorithm("Test.Accepting", DataList{}), nullptr);
}

TEST(AlgorithmFactory, IoAlgorithmsTakeTheGlobalSettings)
{
	TestFactory factory;
	auto algorithm = factory.instantiateAlgorithm("Test.Importer", DataList{});
	auto* importer = dynamic_cast<Importer*>(algorithm.get());
	ASSERT_NE(importer, nullptr);
	// The factory called configureFromGlobalSettings exactly once on the IO algorithm.
	EXPECT_EQ(importer->globalSettingsApplied, 1);
	EXPECT_EQ(importer->factoryInfo().name, "Import Things");
}

TEST(AlgorithmFactory, DecliningIsSilentThrowingIsLogged)
{
	Testing::LogCapture log;
	SharedImageSet set = makeSet();
	TestFactory factory;
	// A class that declines is not an error: null and no log entry.
	EXPECT_EQ(factory.instantiateAlgorithm("Test.Declining", DataList{&set}), nullptr);
	EXPECT_EQ(log.count(), 0);

	EXPECT_EQ(factory.instantiateAlgorithm("Test.Throwing", DataList{&set}), nullptr);
	ASSERT_EQ(log.entries().size(), 1u);
	// The exception is caught and logged as an error with an empty category, naming the menu path
	// and the exception's text.
	EXPECT_TRUE(log.contains(Log::Error, "", "Cannot create algorithm Ultrasound;Throwing: no device available"));
}

TEST(AlgorithmFactory, CompatibilityAsksWithoutCreating)
{
	SharedImageSet set = makeSet();
	TestFactory factory;
	// Turns descriptor pointers into ids so whole lists can be compared.
	auto names = [](const std::vector<const AlgorithmFactory::Descriptor*>& ds) {
		std::vector<std::string> ids;
		for (const auto* d : ds)
			ids.push_back(d->id);
		return ids;
	};
	// The throwing class answers the question without throwing: only creation fails.
	EXPECT_EQ(names(factory.compatibleDescriptors(DataList{&set})),
	          (std::vector<std::string>{"Test.Accepting", "Test.Throwing"}));
	// For an empty list Importer now fits and Accepting does not; Throwing fits anything. Results
	// come in registration order.
	EXPECT_EQ(names(factory.compatibleDescriptors(DataList{})),
	          (std::vector<std::string>{"Test.Importer", "Test.Throwing"}));
}
