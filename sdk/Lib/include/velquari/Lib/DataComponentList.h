#pragma once

#include <velquari/Lib/DataComponent.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Velquari
{
	class Properties;

	/// An ordered list of owned data components. Copies are deep (each component cloned).
	class DataComponentList
	{
	public:
		DataComponentList() = default;
		DataComponentList(const DataComponentList& other);
		DataComponentList& operator=(const DataComponentList& other);
		DataComponentList(DataComponentList&&) noexcept = default;
		DataComponentList& operator=(DataComponentList&&) noexcept = default;
		~DataComponentList();

		/// Appends a component and returns it; throws std::invalid_argument for a null component.
		DataComponentBase* add(std::unique_ptr<DataComponentBase> component);
		template <class T>
		T* add(std::unique_ptr<T> component)
		{
			T* raw = component.get();
			add(std::unique_ptr<DataComponentBase>(std::move(component)));
			return raw;
		}

		int size() const { return int(m_components.size()); }
		bool empty() const { return m_components.empty(); }
		DataComponentBase* at(int i) { return m_components.at(std::size_t(i)).get(); }
		const DataComponentBase* at(int i) const { return m_components.at(std::size_t(i)).get(); }
		/// The first component of that id, or null.
		DataComponentBase* byId(const std::string& id);
		const DataComponentBase* byId(const std::string& id) const;

		/// The first component whose dynamic type is exactly T, or null.
		template <class T>
		T* getExact()
		{
			for (auto& c : m_components)
				if (c && typeid(*c) == typeid(T))
					return static_cast<T*>(c.get());
			return nullptr;
		}
		template <class T>
		const T* getExact() const
		{
			return const_cast<DataComponentList*>(this)->getExact<T>();
		}

		/// The first component that is a T (derived types included), or null.
		template <class T>
		T* get()
		{
			for (auto& c : m_components)
				if (auto* t = dynamic_cast<T*>(c.get()))
					return t;
			return nullptr;
		}
		template <class T>
		const T* get() const
		{
			return const_cast<DataComponentList*>(this)->get<T>();
		}

		/// The first component whose dynamic type is exactly T, or null.
		template <class T>
		T* findComponent()
		{
			return getExact<T>();
		}
		template <class T>
		const T* findComponent() const
		{
			return getExact<T>();
		}

		/// Null in, null out. When a component of exactly the new one's dynamic type exists, it
		/// takes the new one's content (`assign`) and is returned; the new one is destroyed.
		/// (Should `assign` refuse, the new component replaces it at the same place.)
		/// Otherwise the new component is appended and returned.
		template <class T>
		T* addOrReplace(std::unique_ptr<T> component)
		{
			if (!component)
				return nullptr;
			const DataComponentBase& incoming = *component;
			for (auto& existing : m_components)
			{
				if (!existing || typeid(*existing) != typeid(incoming))
					continue;
				if (!existing->assign(incoming))
					existing = std::move(component);
				return dynamic_cast<T*>(existing.get());
			}
			return add(std::move(component));
		}

		/// The component of exactly type T, added default-constructed when there is none.
		template <class T>
		T* getOrCreate()
		{
			if (T* found = findComponent<T>())
				return found;
			return addOrReplace(std::make_unique<T>());
		}

		/// Destroys the first component whose dynamic type is exactly T; returns whether there was one.
		template <class T>
		bool removeComponent()
		{
			for (auto it = m_components.begin(); it != m_components.end(); ++it)
				if (*it && typeid(**it) == typeid(T))
				{
					m_components.erase(it);
					return true;
				}
			return false;
		}

		/// Removes and destroys the component at `i`; throws std::out_of_range for a bad index.
		void removeAt(int i);
		void clear() { m_components.clear(); }

		/// Same size and component i of both with the same id, the same dynamic type and `equals`.
		bool operator==(const DataComponentList& other) const;
		bool operator!=(const DataComponentList& other) const { return !(*this == other); }

	private:
		std::vector<std::unique_ptr<DataComponentBase>> m_components;
	};
}
