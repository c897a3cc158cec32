#pragma once

#include <velquari/Lib/DataComponent.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velquari
{
	/// The host's registry of data-component creators by id, used to recreate components from
	/// saved files. Plug-ins register their types at init; all operations are thread-safe.
	class DataComponentFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

		/// The process-wide registry.
		static DataComponentFactory& get();

		/// Registers `creator` under `id`; a second registration of an id replaces the first.
		/// Throws std::invalid_argument for an empty id or an empty creator.
		void registerComponent(const std::string& id, Creator creator);
		/// Removes the creator of `id`; returns whether there was one.
		bool unregisterComponent(const std::string& id);
		/// Whether a creator is registered under `id`.
		bool contains(const std::string& id) const;
		/// A new default component of that id, or null for an unknown id (or a creator that
		/// returns null). The creator runs outside the registry's lock, so it may use the registry.
		std::unique_ptr<DataComponentBase> create(const std::string& id) const;
		/// Registered ids, sorted.
		std::vector<std::string> ids() const;

		DataComponentFactory() = default;
		DataComponentFactory(const DataComponentFactory&) = delete;
		DataComponentFactory& operator=(const DataComponentFactory&) = delete;

	private:
		mutable std::mutex m_mutex;
		std::map<std::string, Creator> m_creators;
	};
}
