#include <velquari/Core/Resource.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

namespace Velquari::Resource
{
	namespace
	{
		// Lookups share the lock and may run at once; a repository is removed only when no
		// lookup uses it.
		struct Registry
		{
			std::shared_mutex mutex;
			std::vector<Repository*> repositories;
		};

		Registry& registry()
		{
			// Never destroyed: plug-ins may remove their repositories from at-exit handlers.
			static Registry* instance = new Registry();
			return *instance;
		}
	}

	void addRepository(Repository* repository)
	{
		if (!repository)
			throw std::invalid_argument("Resource::addRepository: the repository is null");
		Registry& r = registry();
		std::unique_lock lock(r.mutex);
		if (std::find(r.repositories.begin(), r.repositories.end(), repository) == r.repositories.end())
			r.repositories.push_back(repository);
	}

	void removeRepository(Repository* repository)
	{
		Registry& r = registry();
		std::unique_lock lock(r.mutex);
		r.repositories.erase(std::remove(r.repositories.begin(), r.repositories.end(), repository), r.repositories.end());
	}

	std::optional<ByteBuffer> query(std::string_view repository, std::string_view name)
	{
		Registry& r = registry();
		std::shared_lock lock(r.mutex);
		// Several repositories may share a name: the first that holds the resource answers.
		for (Repository* candidate : r.repositories)
			if (candidate->name() == repository && candidate->contains(name))
				return candidate->get(name);
		return std::nullopt;
	}

	std::optional<ByteBuffer> get(std::string_view path)
	{
		const std::size_t slash = path.find('/');
		if (slash == std::string_view::npos)
			return std::nullopt;
		return query(path.substr(0, slash), path.substr(slash + 1));
	}
}
