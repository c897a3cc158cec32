/*
 * A process-wide registry, created on first use of get, that maps component ids to creator
 * functions under one mutex.
 */
#include <velquari/Lib/DataComponentFactory.h>

#include <stdexcept>

namespace Velquari
{
	DataComponentFactory& DataComponentFactory::get()
	{
		static DataComponentFactory factory;
		return factory;
	}

	void DataComponentFactory::registerComponent(const std::string& id, Creator creator)
	{
		// Both checks run before locking; registering an id again replaces its creator.
		if (id.empty())
			throw std::invalid_argument("DataComponentFactory: cannot register a component under an empty id");
		if (!creator)
			throw std::invalid_argument("DataComponentFactory: cannot register an empty creator for \"" + id + "\"");
		std::lock_guard<std::mutex> lock(m_mutex);
		m_creators[id] = std::move(creator);
	}

	bool DataComponentFactory::unregisterComponent(const std::string& id)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_creators.erase(id) > 0;
	}

	bool DataComponentFactory::contains(const std::string& id) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_creators.count(id) > 0;
	}

	std::unique_ptr<DataComponentBase> DataComponentFactory::create(const std::string& id) const
	{
		// The creator is copied under the lock and called after it is released, so a creator may
		// use the factory and a concurrent unregister does not affect this call.
		Creator creator;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_creators.find(id);
			if (it == m_creators.end())
				return nullptr;
			creator = it->second;
		}
		return creator();
	}

	std::vector<std::string> DataComponentFactory::ids() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> result;
		result.reserve(m_creators.size());
		for (const auto& entry : m_creators)
			result.push_back(entry.first);
		return result;
	}
}
