/*
 * Holds owned data components in insertion order; copying clones each one, so two lists never
 * share a component, and equality compares position by position by dynamic type, id and the
 * component's own equals.
 */
#include <velquari/Lib/DataComponentList.h>

#include <stdexcept>
#include <typeinfo>

namespace Velquari
{
	DataComponentList::DataComponentList(const DataComponentList& other)
	{
		m_components.reserve(other.m_components.size());
		for (const auto& c : other.m_components)
			m_components.push_back(c->clone());
	}

	DataComponentList& DataComponentList::operator=(const DataComponentList& other)
	{
		// Copy first: a clone that throws leaves this list as it was.
		DataComponentList copy(other);
		// The old components move into the temporary and are destroyed with it on return.
		m_components.swap(copy.m_components);
		return *this;
	}

	DataComponentList::~DataComponentList() = default;

	DataComponentBase* DataComponentList::add(std::unique_ptr<DataComponentBase> component)
	{
		if (!component)
			throw std::invalid_argument("DataComponentList: cannot add a null component");
		m_components.push_back(std::move(component));
		return m_components.back().get();
	}

	// Returns the first match, so a later component with the same id is not reachable here; the
	// const overload shares this search through a const_cast.
	DataComponentBase* DataComponentList::byId(const std::string& id)
	{
		for (auto& c : m_components)
			if (c->id() == id)
				return c.get();
		return nullptr;
	}

	const DataComponentBase* DataComponentList::byId(const std::string& id) const
	{
		return const_cast<DataComponentList*>(this)->byId(id);
	}

	void DataComponentList::removeAt(int i)
	{
		// Bad indices throw rather than being ignored; removal destroys the component.
		if (i < 0 || i >= size())
			throw std::out_of_range("DataComponentList: component index out of range");
		m_components.erase(m_components.begin() + i);
	}

	bool DataComponentList::operator==(const DataComponentList& other) const
	{
		if (m_components.size() != other.m_components.size())
			return false;
		for (std::size_t i = 0; i < m_components.size(); ++i)
		{
			const DataComponentBase& a = *m_components[i];
			const DataComponentBase& b = *other.m_components[i];
			// `equals` casts `b` to a's type unchecked: a foreign type reusing an id must not reach it.
			if (typeid(a) != typeid(b) || a.id() != b.id() || !a.equals(b))
				return false;
		}
		return true;
	}
}
