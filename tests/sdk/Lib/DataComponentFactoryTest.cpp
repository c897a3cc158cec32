/*
 * Tests the process-wide registry that maps string ids to functions creating data components.
 * DataComponentFactory::get() returns one shared instance, so the fixture only uses ids starting
 * with "FactoryTest." and removes them all in TearDown, keeping tests from seeing each other's
 * registrations. Tests cover creation and null for unknown ids, replacement on a second
 * registration, sorted id lists, rejection of empty ids and creators, creators that call back into
 * the factory, and use from several threads at once.
 */
#include <velquari/Lib/DataComponentFactory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Velquari
{
	namespace
	{
		class Counter : public DataComponent<Counter>
		{
		public:
			explicit Counter(int value = 0) : value(value) {}
			// Every Counter reports this id, whatever id it was created under.
			std::string id() const override { return "FactoryTest.Counter"; }
			bool operator==(const Counter& o) const { return value == o.value; }
			int value;
		};

		/// Registers under ids of its own and removes them afterwards: the registry is process-wide.
		class DataComponentFactoryTest : public ::testing::Test
		{
		protected:
			void TearDown() override
			{
				// rfind with position 0 matches only at the start, so this is a prefix test.
				for (const std::string& id : factory.ids())
					if (id.rfind("FactoryTest.", 0) == 0)
						factory.unregisterComponent(id);
			}
			DataComponentFactory& factory = DataComponentFactory::get();
		};

		int valueOf(const std::unique_ptr<DataComponentBase>& component)
		{
			auto* counter = dynamic_cast<Counter*>(component.get());
			// -1 for null or a component that is not a Counter, so a failed creation never matches
			// an expected value.
			return counter ? counter->value : -1;
		}
	}

	TEST_F(DataComponentFactoryTest, CreatesRegisteredTypesAndNullForUnknownIds)
	{
		EXPECT_EQ(factory.create("FactoryTest.Counter"), nullptr);
		factory.registerComponent("FactoryTest.Counter", [] { return std::make_unique<Counter>(7); });
		EXPECT_TRUE(factory.contains("FactoryTest.Counter"));
		EXPECT_EQ(valueOf(factory.create("FactoryTest.Counter")), 7);
		EXPECT_EQ(factory.create("FactoryTest.Other"), nullptr);
		EXPECT_EQ(factory.create(""), nullptr);
	}

	TEST_F(DataComponentFactoryTest, SecondRegistrationReplacesTheFirst)
	{
		factory.registerComponent("FactoryTest.Counter", [] { return std::make_unique<Counter>(1); });
		factory.registerComponent("FactoryTest.Counter", [] { return std::make_unique<Counter>(2); });
		EXPECT_EQ(valueOf(factory.create("FactoryTest.Counter")), 2);
		const auto ids = factory.ids();
		EXPECT_EQ(std::count(ids.begin(), ids.end(), "FactoryTest.Counter"), 1);
	}

	TEST_F(DataComponentFactoryTest, AliasesCreateTheSameType)
	{
		factory.registerComponent("FactoryTest.Counter", [] { return std::make_unique<Counter>(3); });
		factory.registerComponent("FactoryTest.Alias", [] { return std::make_unique<Counter>(3); });
		const auto component = factory.create("FactoryTest.Alias");
		EXPECT_EQ(valueOf(component), 3);
		// The alias only names a creator; the created Counter still reports its own id.
		EXPECT_EQ(component->id(), "FactoryTest.Counter");
	}

	TEST_F(DataComponentFactoryTest, UnregisterReportsWhetherTheIdWasThere)
	{
		factory.registerComponent("FactoryTest.Counter", [] { return std::make_unique<Counter>(); });
		EXPECT_TRUE(factory.unregisterComponent("FactoryTest.Counter"));
		EXPECT_FALSE(factory.unregisterComponent("FactoryTest.Counter"));
		EXPECT_FALSE(factory.contains("FactoryTest.Counter"));
		EXPECT_EQ(factory.create("FactoryTest.Counter"), nullptr);
	}

	TEST_F(DataComponentFactoryTest, IdsAreSorted)
	{
		for (const char* id : {"FactoryTest.c", "FactoryTest.a", "FactoryTest.b"})
			factory.registerComponent(id, [] { return std::make_unique<Counter>(); });
		std::vector<std::string> ours;
		for (const std::string& id : factory.ids())
			if (id.rfind("FactoryTest.", 0) == 0)
				ours.push_back(id);
		EXPECT_EQ(ours, (std::vector<std::string>{"FactoryTest.a", "FactoryTest.b", "FactoryTest.c"}));
	}

	TEST_F(DataComponentFactoryTest, RefusesEmptyIdsAndCreators)
	{
		try
		{
			factory.registerComponent("", [] { return std::make_unique<Counter>(); });
			FAIL() << "no exception";
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_STREQ(e.what(), "DataComponentFactory: cannot register a component under an empty id");
		}
		try
		{
			// An empty creator is refused, even under an otherwise valid id.
			factory.registerComponent("FactoryTest.Counter", {});
			FAIL() << "no exception";
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_STREQ(e.what(), "DataComponentFactory: cannot register an empty creator for \"FactoryTest.Counter\"");
		}
		// Neither refused registration left an entry behind.
		EXPECT_FALSE(factory.contains("FactoryTest.Counter"));
	}

	TEST_F(DataComponentFactoryTest, CreatorsMayUseTheFactory)
	{
		// A creator that registers or creates would deadlock if it ran under the registry's lock.
		factory.registerComponent("FactoryTest.Inner", [] { return std::make_unique<Counter>(5); });
		factory.registerComponent("FactoryTest.Outer", [this] {
			factory.registerComponent("FactoryTest.Late", [] { return std::make_unique<Counter>(6); });
			return factory.create("FactoryTest.Inner");
		});
		// Late exists only after Outer's creator has run, so the next line succeeds only because
		// this creation ran it.
		EXPECT_EQ(valueOf(factory.create("FactoryTest.Outer")), 5);
		EXPECT_EQ(valueOf(factory.create("FactoryTest.Late")), 6);
	}

	TEST_F(DataComponentFactoryTest, ConcurrentRegistrationAndCreation)
	{
		factory.registerComponent("FactoryTest.Stable", [] { return std::make_unique<Counter>(9); });
		std::atomic<int> wrong{0};
		std::vector<std::thread> threads;
		// Four threads each use an id of their own for 500 rounds of register, create, list and
		// unregister, all sharing the Stable entry.
		for (int t = 0; t < 4; ++t)
			threads.emplace_back([&, t] {
				const std::string id = "FactoryTest.Thread" + std::to_string(t);
				for (int i = 0; i < 500; ++i)
				{
					factory.registerComponent(id, [i] { return std::make_unique<Counter>(i); });
					// No other thread touches this id, so the creator must be this round's, giving
					// value i, and Stable must still give 9.
					if (valueOf(factory.create(id)) != i || valueOf(factory.create("FactoryTest.Stable")) != 9)
						++wrong;
					factory.ids();
					// Unregistering must find the id this same round registered.
					if (!factory.unregisterComponent(id))
						++wrong;
				}
			});
		for (auto& thread : threads)
			thread.join();
		EXPECT_EQ(wrong.load(), 0);
	}
}
