#pragma once

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/DataList.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace Velquari
{
	/// The algorithms a plug-in offers: one descriptor per registered class, in registration order.
	class AlgorithmFactory
	{
	public:
		struct Descriptor
		{
			std::string id;        ///< full id: factory name, ".", the registered id
			std::string menuPath;  ///< levels separated by ";"
			int flags = 0;
			bool enabled = true;
			std::function<std::unique_ptr<Algorithm>(const DataList&)> create;
			std::function<bool(const DataList&)> compatible;

			/// The last ";"-separated part of the menu path (the path itself when it has none).
			std::string displayName() const;
		};

		explicit AlgorithmFactory(std::string name);
		virtual ~AlgorithmFactory();
		AlgorithmFactory(const AlgorithmFactory&) = delete;
		AlgorithmFactory& operator=(const AlgorithmFactory&) = delete;

		const std::string& name() const { return m_name; }

		/// Registers T, which offers `static bool createCompatible(const DataList&, Algorithm**)`.
		/// A full id registered before logs "Algorithm already registered: " + id (warning,
		/// "AlgorithmFactory") and is not registered again.
		template <class T>
		void registerAlgorithm(const std::string& id, const std::string& menuPath, int flags = 0,
		                       std::optional<Properties> preset = std::nullopt);

		const std::vector<Descriptor>& algorithmDescriptors() const { return m_descriptors; }
		/// The descriptor of a full id, or null.
		const Descriptor* algorithmDescriptor(const std::string& fullId) const;
		/// Descriptors whose compatibility function accepts `data`.
		std::vector<const Descriptor*> compatibleDescriptors(const DataList& data) const;
		/// Creates the algorithm of a full id for `data`; null when unknown or declined.
		std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& fullId, const DataList& data) const;
		/// The full id registered for a class, or empty.
		std::string idOf(const std::type_info& type) const;

		/// Makes the factory's full id out of a registered id.
		std::string fullId(const std::string& id) const { return m_name.empty() ? id : m_name + "." + id; }

	private:
		/// False (with the warning) when the id is taken.
		bool addDescriptor(Descriptor descriptor, std::type_index type);
		/// The create function's common tail: factory info, global settings, preset.
		static std::unique_ptr<Algorithm> finishCreation(std::unique_ptr<Algorithm> algorithm, const std::string& fullId,
		                                                 const std::string& menuPath, const DataList& data,
		                                                 const std::optional<Properties>& preset);

		std::string m_name;
		std::vector<Descriptor> m_descriptors;
		std::map<std::type_index, std::string> m_typeIds;
	};

	template <class T>
	void AlgorithmFactory::registerAlgorithm(const std::string& id, const std::string& menuPath, int flags,
	                                         std::optional<Properties> preset)
	{
		Descriptor d;
		d.id = fullId(id);
		d.menuPath = menuPath;
		d.flags = flags;
		d.enabled = true;
		d.compatible = [](const DataList& data) { return T::createCompatible(data, nullptr); };
		d.create = [fullId = d.id, menuPath, preset](const DataList& data) -> std::unique_ptr<Algorithm> {
			Algorithm* raw = nullptr;
			try
			{
				T::createCompatible(data, &raw);
			}
			catch (const std::exception& e)
			{
				delete raw;
				Log::write(Log::Error, "", "Cannot create algorithm {}: {}", menuPath, e.what());
				return nullptr;
			}
			return finishCreation(std::unique_ptr<Algorithm>(raw), fullId, menuPath, data, preset);
		};
		addDescriptor(std::move(d), std::type_index(typeid(T)));
	}
}
