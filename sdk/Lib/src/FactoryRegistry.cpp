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
		std::lock_guard<std::mutex> lock(m_mutex);
		removeAll(m_controllerFactories, factory);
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

	std::unique_ptr<AlgorithmController> FactoryRegistry::createController(Algorithm* algorithm) const
	{
		if (!algorithm)
			return nullptr;
		// Under the lock, so that a controller factory is not destroyed while it works.
		std::lock_guard<std::mutex> lock(m_mutex);
		for (const AlgorithmControllerFactory* factory : m_controllerFactories)
			if (AlgorithmController* controller = factory->createController(algorithm))
				return std::unique_ptr<AlgorithmController>(controller);
		return nullptr;
	}
}
