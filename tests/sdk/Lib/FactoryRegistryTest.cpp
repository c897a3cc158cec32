/*
 * Exercises FactoryRegistry, which keeps pointers to algorithm factories and controller factories
 * it does not own. It creates algorithms either by an id made of the factory name, a dot and the
 * registered id, or by a display name, the last ';' segment of the registered menu path.
 * Controller factories are asked in registration order until one answers. The tests cover
 * duplicate registration, first-registered-wins, removal, a plugin's lifetime, and concurrency.
 * Factories run outside the registry's lock, removal waits for calls in progress on other threads,
 * and a factory may remove itself during its own call.
 */
#include <velquari/Lib/FactoryRegistry.h>

#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/VelquariLibPlugin.h>

#include "support/Deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace Velquari;

namespace
{
	// Counts Worker constructions across all threads. It is atomic because eight threads construct
	// Workers at once.
	std::atomic<int> g_constructed{0};

	// Always created; remembers the thread its constructor ran on.
	class Worker : public Algorithm
	{
	public:
		// Records the constructing thread, so a test can check that the registry builds the
		// algorithm on the caller's thread.
		Worker() : thread(std::this_thread::get_id()) { ++g_constructed; }
		// Accepts any data list. It writes a new Worker only when out is non-null.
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

	// Registers Other and then Worker under the name it is given, so ids become "<name>.Other" and
	// "<name>.Worker". The display names are "Other Thing" and "Do Work".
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

	// Answers only for Worker algorithms and returns null otherwise, which leaves the registry to
	// ask the next factory or give up.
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
			// The plugin hands over ownership of both factories; the plugin test below shows they
			// enter the global registry and leave it when the plugin is destroyed.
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
	// The duplicate add is ignored, so the factory is listed once.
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
				// 8 threads × 50 calls give 400 requests. Each must return a Worker built on the
				// calling thread, with id "Registry.Worker" and display name "Do Work". Any
				// failure bumps wrong.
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
	// Exactly 400 constructions, one Worker per call and no extras.
	EXPECT_EQ(g_constructed - before, threads * perThread);

	// A full menu path is not a display name, and createAlgorithm needs the qualified id, so the
	// bare "Other" fails below.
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
	// Both factories offer "Do Work", and the one added first answers until it is removed.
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
	// A null algorithm gets no controller.
	EXPECT_EQ(registry.createController(nullptr), nullptr);
	registry.removeControllerFactory(&controllers);
	EXPECT_EQ(registry.createController(&worker), nullptr);
}

TEST(VelquariLibPlugin, RegistersItsFactoriesUntilDestroyed)
{
	// The registry is the shared singleton, so factory counts are compared against the count at
	// the start.
	FactoryRegistry& registry = FactoryRegistry::instance();
	const std::size_t before = registry.algorithmFactories().size();
	auto plugin = std::make_unique<TestPlugin>();
	// Constructing the plugin registers nothing; only init() does.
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

	// Destroying the plugin unregisters its factories. The algorithm made earlier is still owned
	// here, but no controller factory answers for it any more.
	plugin.reset();
	EXPECT_EQ(registry.algorithmFactories().size(), before);
	EXPECT_EQ(registry.createAlgorithm("TestPlugin.Worker", DataList{}), nullptr);
	EXPECT_EQ(registry.createController(algorithm.get()), nullptr);
}

namespace
{
	/// Runs `during` inside its own `createController` (for Worker algorithms), then answers.
	class HookedControllers : public AlgorithmControllerFactory
	{
	public:
		// Stores the hook that createController runs before it builds the controller. This lets
		// tests call into the registry from inside a factory call.
		explicit HookedControllers(std::function<void()> during)
		    : AlgorithmControllerFactory("Hooked"), m_during(std::move(during))
		{
		}
		AlgorithmController* createController(Algorithm* algorithm) const override
		{
			if (!dynamic_cast<Worker*>(algorithm))
				return nullptr;
			m_during();
			return new WorkerController(algorithm);
		}

	private:
		std::function<void()> m_during;
	};
}

// Controller constructors take locks of their own (an executor's panel reads the executor under
// its mutex, whose worker creates algorithms through the registry): no factory may run under the
// registry's mutex.
TEST(FactoryRegistry, ControllerFactoriesRunWithoutTheRegistrysLock)
{
	const Testing::Deadline deadline;  // the old lock made this deadlock
	FactoryRegistry registry;
	WorkerFactory algorithms("Test");
	registry.addAlgorithmFactory(&algorithms);
	std::unique_ptr<Algorithm> createdInside;
	std::unique_ptr<AlgorithmController> nestedController;
	Other other;
	// A second thread uses the registry while this thread is inside a controller factory, and
	// join() blocks until it finishes. If the registry held its mutex across the factory call,
	// that thread could never get through. The nested createController on this thread also has to
	// return without blocking.
	HookedControllers controllers([&] {
		// The registry from inside a factory, on another thread that waits for it as a lock would.
		std::thread([&] { createdInside = registry.createAlgorithmByName("Do Work", DataList{}); }).join();
		nestedController = registry.createController(&other);
	});
	registry.addControllerFactory(&controllers);
	Worker worker;
	EXPECT_NE(registry.createController(&worker), nullptr);
	EXPECT_NE(createdInside, nullptr);
	// Null because no factory answers for Other, not because the nested call was refused.
	EXPECT_EQ(nestedController, nullptr);
	registry.removeControllerFactory(&controllers);
}

// A caller thread enters the factory and blocks there until released. A remover thread then calls
// removeControllerFactory, which must not return while the call is still running.
TEST(FactoryRegistry, RemovingAControllerFactoryWaitsForItsCallsOnOtherThreads)
{
	const Testing::Deadline deadline;
	FactoryRegistry registry;
	std::promise<void> entered;
	std::promise<void> release;
	std::shared_future<void> released = release.get_future().share();
	std::atomic<bool> running{false};
	HookedControllers controllers([&] {
		running = true;
		entered.set_value();
		released.wait();
		running = false;
	});
	registry.addControllerFactory(&controllers);
	Worker worker;
	std::unique_ptr<AlgorithmController> made;
	// Runs on its own thread so the factory call can stay blocked while the main thread goes on.
	std::thread caller([&] { made = registry.createController(&worker); });
	entered.get_future().wait();
	std::atomic<bool> removed{false};
	std::thread remover([&] {
		registry.removeControllerFactory(&controllers);
		removed = true;
		// Checked the moment removal returns: the factory's call must already have finished.
		EXPECT_FALSE(running.load()) << "removal returned while the factory ran";
	});
	// The 50 ms pause cannot prove that removal waits, but it catches a removal that returns while
	// the factory is still blocked.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(removed.load());
	release.set_value();
	remover.join();
	caller.join();
	EXPECT_TRUE(removed.load());
	// The call in progress still completes with its controller even though its factory was being
	// removed.
	EXPECT_NE(made, nullptr);
	// After removal the registry has no controller factory left for Worker.
	EXPECT_EQ(registry.createController(&worker), nullptr);
}

TEST(FactoryRegistry, AControllerFactoryMayRemoveItselfAndIsNotAskedAgain)
{
	const Testing::Deadline deadline;
	FactoryRegistry registry;
	int calls = 0;
	HookedControllers* self = nullptr;
	// The factory removes itself during its own call. Removal on the same thread must not wait for
	// that call, or it would wait on itself.
	HookedControllers controllers([&] {
		++calls;
		registry.removeControllerFactory(self);  // must not wait for its own call
	});
	// The hook reads self only when called, so setting the pointer after construction but before
	// the first call is enough.
	self = &controllers;
	WorkerControllers fallback;
	registry.addControllerFactory(&controllers);
	registry.addControllerFactory(&fallback);
	Worker worker;
	auto first = registry.createController(&worker);
	EXPECT_NE(dynamic_cast<WorkerController*>(first.get()), nullptr);
	// The hooked factory answered the first request with its own WorkerController, as calls shows.
	// Its self-removal did not stop that answer.
	EXPECT_EQ(calls, 1);
	// The second request skips the removed factory and reaches the fallback, so calls stays at 1.
	EXPECT_NE(registry.createController(&worker), nullptr);  // from the fallback now
	EXPECT_EQ(calls, 1);
}
