#include <velquari/Lib/FactoryRegistry.h>

#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/VelquariLibPlugin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Velquari;

namespace
{
	std::atomic<int> g_constructed{0};

	// Always created; remembers the thread its constructor ran on.
	class Worker : public Algorithm
	{
	public:
		Worker() : thread(std::this_thread::get_id()) { ++g_constructed; }
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			if (out)
				*out = new Worker();
			return true;
		}
		void compute() override {}
		std::thread::id thread;
	};

	class Other : public Algorithm
	{
	public:
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			if (out)
				*out = new Other();
			return true;
		}
		void compute() override {}
	};

	class WorkerFactory : public AlgorithmFactory
	{
	public:
		explicit WorkerFactory(const std::string& name) : AlgorithmFactory(name)
		{
			registerAlgorithm<Other>("Other", "Test;Other Thing");
			registerAlgorithm<Worker>("Worker", "Test;Advanced;Do Work");
		}
	};

	class WorkerController : public AlgorithmController
	{
	public:
		using AlgorithmController::AlgorithmController;
	};

	class WorkerControllers : public AlgorithmControllerFactory
	{
	public:
		WorkerControllers() : AlgorithmControllerFactory("Test") {}
		AlgorithmController* createController(Algorithm* algorithm) const override
		{
			if (!dynamic_cast<Worker*>(algorithm))
				return nullptr;
			return new WorkerController(algorithm);
		}
	};

	class TestPlugin : public VelquariLibPlugin
	{
	public:
		std::string maker() const override { return "Test"; }
		std::string description() const override { return "Test"; }
		std::vector<std::string> dependencies() const override { return {}; }
		int init() override
		{
			registerFactories(std::make_unique<WorkerFactory>("TestPlugin"), std::make_unique<WorkerControllers>());
			return 0;
		}
	};
}

TEST(FactoryRegistry, CreatesByDisplayNameOnTheCallingThreads)
{
	FactoryRegistry registry;
	WorkerFactory factory("Registry");
	registry.addAlgorithmFactory(&factory);
	registry.addAlgorithmFactory(&factory);  // once only
	EXPECT_EQ(registry.algorithmFactories().size(), 1u);

	constexpr int threads = 8;
	constexpr int perThread = 50;
	const int before = g_constructed;
	std::atomic<int> wrong{0};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; ++t)
		pool.emplace_back([&] {
			for (int i = 0; i < perThread; ++i)
			{
				auto algorithm = registry.createAlgorithmByName("Do Work", DataList{});
				auto* worker = dynamic_cast<Worker*>(algorithm.get());
				if (!worker || worker->thread != std::this_thread::get_id() ||
				    worker->factoryInfo().id != "Registry.Worker" || worker->factoryInfo().name != "Do Work")
					++wrong;
			}
		});
	for (auto& t : pool)
		t.join();
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(g_constructed - before, threads * perThread);

	EXPECT_EQ(registry.createAlgorithmByName("Test;Advanced;Do Work", DataList{}), nullptr);
	EXPECT_EQ(registry.createAlgorithmByName("Nothing", DataList{}), nullptr);
	auto byId = registry.createAlgorithm("Registry.Other", DataList{});
	EXPECT_NE(dynamic_cast<Other*>(byId.get()), nullptr);
	EXPECT_EQ(registry.createAlgorithm("Other", DataList{}), nullptr);
}

TEST(FactoryRegistry, FirstRegisteredFactoryWinsAndRemovalHides)
{
	FactoryRegistry registry;
	WorkerFactory first("First");
	WorkerFactory second("Second");
	registry.addAlgorithmFactory(&first);
	registry.addAlgorithmFactory(&second);
	EXPECT_EQ(registry.createAlgorithmByName("Do Work", DataList{})->factoryInfo().id, "First.Worker");
	registry.removeAlgorithmFactory(&first);
	EXPECT_EQ(registry.createAlgorithmByName("Do Work", DataList{})->factoryInfo().id, "Second.Worker");
	registry.removeAlgorithmFactory(&second);
	EXPECT_EQ(registry.createAlgorithmByName("Do Work", DataList{}), nullptr);
}

TEST(FactoryRegistry, ControllersComeFromTheFirstFactoryThatAnswers)
{
	FactoryRegistry registry;
	WorkerControllers controllers;
	registry.addControllerFactory(&controllers);
	Worker worker;
	Other other;
	auto controller = registry.createController(&worker);
	ASSERT_NE(controller, nullptr);
	EXPECT_EQ(controller->algorithm(), &worker);
	EXPECT_NE(dynamic_cast<WorkerController*>(controller.get()), nullptr);
	EXPECT_EQ(registry.createController(&other), nullptr);
	EXPECT_EQ(registry.createController(nullptr), nullptr);
	registry.removeControllerFactory(&controllers);
	EXPECT_EQ(registry.createController(&worker), nullptr);
}

TEST(VelquariLibPlugin, RegistersItsFactoriesUntilDestroyed)
{
	FactoryRegistry& registry = FactoryRegistry::instance();
	const std::size_t before = registry.algorithmFactories().size();
	auto plugin = std::make_unique<TestPlugin>();
	EXPECT_EQ(registry.algorithmFactories().size(), before);
	EXPECT_EQ(plugin->init(), 0);
	ASSERT_EQ(registry.algorithmFactories().size(), before + 1);
	EXPECT_EQ(registry.algorithmFactories().back()->name(), "TestPlugin");
	auto algorithm = registry.createAlgorithm("TestPlugin.Worker", DataList{});
	ASSERT_NE(algorithm, nullptr);
	EXPECT_NE(registry.createController(algorithm.get()), nullptr);

	// A second init replaces the factories instead of adding more.
	EXPECT_EQ(plugin->init(), 0);
	EXPECT_EQ(registry.algorithmFactories().size(), before + 1);

	plugin.reset();
	EXPECT_EQ(registry.algorithmFactories().size(), before);
	EXPECT_EQ(registry.createAlgorithm("TestPlugin.Worker", DataList{}), nullptr);
	EXPECT_EQ(registry.createController(algorithm.get()), nullptr);
}
