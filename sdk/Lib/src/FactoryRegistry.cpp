/*
 * A process-wide registry of algorithm and controller factories, stored as raw pointers, each at
 * most once, under one mutex. Algorithms come from the first descriptor matching a full id or
 * display name, in registration order. Controller factories are asked in turn until one returns a
 * controller; each such call is tracked in a slot of m_controllerCalls so that
 * removeControllerFactory can block until other threads have left that factory.
 */
#include <velquari/Lib/FactoryRegistry.h>

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/AlgorithmFactory.h>

#include <algorithm>
#include <functional>

namespace Velquari
{
	namespace
	{
		// Null is never stored and duplicates are dropped, so one remove takes a factory out.
		template <class T>
		void addOnce(std::vector<T*>& list, T* item)
		{
			if (item && std::find(list.begin(), list.end(), item) == list.end())
				list.push_back(item);
		}

		template <class T>
		void removeAll(std::vector<T*>& list, T* item)
		{
			list.erase(std::remove(list.begin(), list.end(), item), list.end());
		}

		using CreateFunction = std::function<std::unique_ptr<Algorithm>(const DataList&)>;
	}

	FactoryRegistry& FactoryRegistry::instance()
	{
		// Never destroyed: plug-ins unregister their factories from their own destructors,
		// which may run after this library's static objects at exit.
		static FactoryRegistry* registry = new FactoryRegistry();
		return *registry;
	}

	void FactoryRegistry::addAlgorithmFactory(AlgorithmFactory* factory)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		addOnce(m_algorithmFactories, factory);
	}

	void FactoryRegistry::removeAlgorithmFactory(AlgorithmFactory* factory)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		removeAll(m_algorithmFactories, factory);
	}

	void FactoryRegistry::addControllerFactory(AlgorithmControllerFactory* factory)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		addOnce(m_controllerFactories, factory);
	}

	void FactoryRegistry::removeControllerFactory(AlgorithmControllerFactory* factory)
	{
		// The factory leaves the list first, so no new call picks it and the wait covers only
		// calls already inside it; calls on this thread are skipped, so removing from within that
		// factory's own createController does not deadlock.
		std::unique_lock<std::mutex> lock(m_mutex);
		removeAll(m_controllerFactories, factory);
		if (!factory)
			return;
		const std::thread::id self = std::this_thread::get_id();
		m_controllerCallEnded.wait(lock, [&] {
			return std::none_of(m_controllerCalls.begin(), m_controllerCalls.end(),
			                    [&](const auto& call) { return call.first == factory && call.second != self; });
		});
	}

	std::vector<AlgorithmFactory*> FactoryRegistry::algorithmFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_algorithmFactories;
	}

	// The create function is copied under the lock and called outside it: algorithm constructors
	// may be slow or use the registry themselves, and the copy outlives a factory removed meanwhile.
	std::unique_ptr<Algorithm> FactoryRegistry::createAlgorithmByName(const std::string& displayName,
	                                                                  const DataList& data) const
	{
		CreateFunction create;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (const AlgorithmFactory* factory : m_algorithmFactories)
			{
				for (const auto& d : factory->algorithmDescriptors())
					if (d.displayName() == displayName)
					{
						create = d.create;
						break;
					}
				if (create)
					break;
			}
		}
		return create ? create(data) : nullptr;
	}

	std::unique_ptr<Algorithm> FactoryRegistry::createAlgorithm(const std::string& fullId, const DataList& data) const
	{
		CreateFunction create;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (const AlgorithmFactory* factory : m_algorithmFactories)
				if (const auto* d = factory->algorithmDescriptor(fullId))
				{
					create = d->create;
					break;
				}
		}
		return create ? create(data) : nullptr;
	}

	// Each factory is called without the lock; the call is recorded so that removing that factory
	// waits until it returns, and a factory removed meanwhile is not asked any more.
	std::unique_ptr<AlgorithmController> FactoryRegistry::createController(Algorithm* algorithm) const
	{
		if (!algorithm)
			return nullptr;
		std::vector<AlgorithmControllerFactory*> factories;
		std::size_t call = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			factories = m_controllerFactories;
			// Slots with a default thread id are free and reused; a slot is appended only when all
			// are busy, so the vector grows to the peak number of concurrent calls.
			const auto free = std::find_if(m_controllerCalls.begin(), m_controllerCalls.end(),
			                               [](const auto& c) { return c.second == std::thread::id(); });
			call = std::size_t(free - m_controllerCalls.begin());
			if (free == m_controllerCalls.end())
				m_controllerCalls.emplace_back();
			m_controllerCalls[call].second = std::this_thread::get_id();
		}
		// Frees the slot on every exit, including a return or an exception from a factory, and
		// wakes waiting removers.
		struct EndOfCall
		{
			const FactoryRegistry& registry;
			std::size_t call;
			~EndOfCall()
			{
				std::lock_guard<std::mutex> lock(registry.m_mutex);
				registry.m_controllerCalls[call] = {nullptr, std::thread::id()};
				registry.m_controllerCallEnded.notify_all();
			}
		} end{*this, call};

		for (const AlgorithmControllerFactory* factory : factories)
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				const bool registered = std::find(m_controllerFactories.begin(), m_controllerFactories.end(), factory) !=
				                        m_controllerFactories.end();
				// Recording under the same lock as the check means a remover either sees this call
				// and waits, or removed the factory first and this call skips it; null between
				// factories releases a remover of the previous one.
				m_controllerCalls[call].first = registered ? factory : nullptr;
				m_controllerCallEnded.notify_all();
				if (!registered)
					continue;
			}
			// The returned raw controller is taken into ownership here.
			if (AlgorithmController* controller = factory->createController(algorithm))
				return std::unique_ptr<AlgorithmController>(controller);
		}
		return nullptr;
	}
}
