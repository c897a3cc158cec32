/*
 * Holds a named tree of blocks. Each block keeps an ordered list of parameters (key, text and
 * attribute pairs) and an ordered list of sub-blocks that it owns. Lookups scan the parameter list
 * until it grows past indexedFrom. From then on, m_index maps each key to its position, and
 * appendParam and removeParam keep that map matching the list. Sub-blocks are held by unique_ptr,
 * so copying a block copies its whole subtree, and several sub-blocks may share a name.
 */
#include <velquari/Core/Properties.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Velquari
{
	Properties::Properties(std::string name) : m_name(std::move(name)) {}

	// m_index holds positions, not pointers, so it can be copied as it is. Sub-blocks are copied
	// one by one, recursively down the tree.
	Properties::Properties(const Properties& other)
	    : m_name(other.m_name), m_params(other.m_params), m_index(other.m_index)
	{
		m_subBlocks.reserve(other.m_subBlocks.size());
		for (const auto& block : other.m_subBlocks)
			m_subBlocks.push_back(std::make_unique<Properties>(*block));
	}

	Properties& Properties::operator=(const Properties& other)
	{
		// Copy first: `other` may be one of our own sub-blocks.
		Properties copy(other);
		*this = std::move(copy);
		return *this;
	}

	// Moving the vector of unique_ptr leaves the sub-blocks where they are, so pointers from
	// subProperties stay valid when the parent is move-constructed.
	Properties::Properties(Properties&&) noexcept = default;
	Properties& Properties::operator=(Properties&&) noexcept = default;
	Properties::~Properties() = default;

	// While unindexed, this scans linearly. Once indexed, it maps the key to a position in
	// m_params. The returned pointer lasts only until the next append or removal.
	Properties::Param* Properties::findParam(const std::string& key)
	{
		if (m_index.empty())
		{
			auto it = std::find_if(m_params.begin(), m_params.end(), [&](const Param& p) { return p.key == key; });
			return it == m_params.end() ? nullptr : &*it;
		}
		auto it = m_index.find(key);
		return it == m_index.end() ? nullptr : &m_params[it->second];
	}

	const Properties::Param* Properties::findParam(const std::string& key) const
	{
		return const_cast<Properties*>(this)->findParam(key);
	}

	// Duplicate keys are not checked here; callers look the key up first. When the size first
	// exceeds indexedFrom, the index is still empty and the whole list is indexed from 0. After
	// that, only the new last entry is added. The returned reference is invalidated by the next
	// append.
	Properties::Param& Properties::appendParam(std::string key, std::string text)
	{
		m_params.push_back({std::move(key), std::move(text), {}});
		if (m_params.size() > indexedFrom)
			indexFrom(m_index.empty() ? 0 : m_params.size() - 1);
		return m_params.back();
	}

	// Writes the positions from `first` to the end; a full rebuild reserves room for all entries
	// first.
	void Properties::indexFrom(std::size_t first)
	{
		if (first == 0)
			m_index.reserve(m_params.size());
		for (std::size_t i = first; i < m_params.size(); ++i)
			m_index[m_params[i].key] = i;
	}

	// An existing parameter keeps its position and attributes. A new one gets no attributes.
	void Properties::setParamText(const std::string& key, std::string text)
	{
		if (Param* p = findParam(key))
			p->text = std::move(text);
		else
			appendParam(key, std::move(text));
	}

	bool Properties::contains(const std::string& key) const { return findParam(key) != nullptr; }

	// Returns nullopt only for a missing key, so a present parameter with empty text stays
	// distinguishable.
	std::optional<std::string> Properties::paramText(const std::string& key) const
	{
		if (const Param* p = findParam(key))
			return p->text;
		return std::nullopt;
	}

	std::vector<std::string> Properties::paramKeys() const
	{
		std::vector<std::string> keys;
		keys.reserve(m_params.size());
		for (const Param& p : m_params)
			keys.push_back(p.key);
		return keys;
	}

	// The position is taken from the pointer before erase, because erase invalidates it. Later
	// entries shift down by one, so their positions are rewritten from `position` on. For example,
	// removing position 2 of 12 re-indexes positions 2 to 10. If the list drops to indexedFrom or
	// fewer entries, the index is dropped and lookups scan again.
	bool Properties::removeParam(const std::string& key)
	{
		const Param* p = findParam(key);
		if (!p)
			return false;
		const std::size_t position = std::size_t(p - m_params.data());
		m_params.erase(m_params.begin() + std::ptrdiff_t(position));
		if (m_params.size() <= indexedFrom)
			m_index.clear();
		else
		{
			m_index.erase(key);
			indexFrom(position);
		}
		return true;
	}

	// The first character must be a letter, '_', ':' or any byte of 0x80 or above. Later
	// characters may also be digits, '-' or '.'. "name" is refused because it holds the parameter
	// key. High bytes are accepted without any check of their encoding.
	bool Properties::isValidAttributeName(const std::string& attribute)
	{
		if (attribute.empty() || attribute == "name")
			return false;
		auto isStart = [](unsigned char c) {
			return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
		};
		auto isPart = [&](unsigned char c) { return isStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
		if (!isStart(static_cast<unsigned char>(attribute.front())))
			return false;
		return std::all_of(attribute.begin() + 1, attribute.end(), [&](char c) { return isPart(static_cast<unsigned char>(c)); });
	}

	// The throw comes before any change, so an invalid name leaves the block as it was. A missing
	// key creates a parameter with empty text. A known attribute is overwritten in place, keeping
	// its order; a new one goes last.
	void Properties::setParamAttribute(const std::string& key, const std::string& attribute, const std::string& value)
	{
		if (!isValidAttributeName(attribute))
			throw std::invalid_argument(fmt::format(
			    "Invalid attribute name \"{}\" for parameter \"{}\": expected an XML name other than \"name\"", attribute,
			    key));
		Param* p = findParam(key);
		if (!p)
			p = &appendParam(key, {});
		for (auto& [name, text] : p->attributes)
			if (name == attribute)
			{
				text = value;
				return;
			}
		p->attributes.emplace_back(attribute, value);
	}

	std::optional<std::string> Properties::paramAttribute(const std::string& key, const std::string& attribute) const
	{
		if (const Param* p = findParam(key))
			for (const auto& [name, text] : p->attributes)
				if (name == attribute)
					return text;
		return std::nullopt;
	}

	// Returns a copy. A missing key and a parameter with no attributes both give an empty list.
	std::vector<std::pair<std::string, std::string>> Properties::paramAttributes(const std::string& key) const
	{
		if (const Param* p = findParam(key))
			return p->attributes;
		return {};
	}

	// Returns the first block with this name. With `create`, it appends an empty block when none
	// matches.
	Properties* Properties::subProperties(const std::string& name, bool create)
	{
		for (auto& block : m_subBlocks)
			if (block->name() == name)
				return block.get();
		return create ? addSubProperties(name) : nullptr;
	}

	const Properties* Properties::subProperties(const std::string& name) const
	{
		for (const auto& block : m_subBlocks)
			if (block->name() == name)
				return block.get();
		return nullptr;
	}

	std::vector<Properties*> Properties::subPropertiesAll(const std::string& name)
	{
		std::vector<Properties*> blocks;
		for (auto& block : m_subBlocks)
			if (block->name() == name)
				blocks.push_back(block.get());
		return blocks;
	}

	std::vector<const Properties*> Properties::subPropertiesAll(const std::string& name) const
	{
		std::vector<const Properties*> blocks;
		for (const auto& block : m_subBlocks)
			if (block->name() == name)
				blocks.push_back(block.get());
		return blocks;
	}

	// Always appends, even when the name already exists. The block lives on the heap, so its
	// address survives growth of m_subBlocks.
	Properties* Properties::addSubProperties(const std::string& name)
	{
		m_subBlocks.push_back(std::make_unique<Properties>(name));
		return m_subBlocks.back().get();
	}

	Properties* Properties::addSubProperties(const std::string& name, const Properties& block)
	{
		// Copy before appending: `block` may be this tree or one of its sub-blocks.
		auto copy = std::make_unique<Properties>(block);
		copy->setName(name);
		m_subBlocks.push_back(std::move(copy));
		return m_subBlocks.back().get();
	}

	// Removes every block with this name, keeps the others in order and returns how many went.
	// Pointers to the removed blocks dangle afterwards.
	int Properties::deleteSubProperty(const std::string& name)
	{
		auto it = std::remove_if(m_subBlocks.begin(), m_subBlocks.end(),
		                         [&](const std::unique_ptr<Properties>& block) { return block->name() == name; });
		const int deleted = static_cast<int>(m_subBlocks.end() - it);
		m_subBlocks.erase(it, m_subBlocks.end());
		return deleted;
	}

	std::vector<const Properties*> Properties::subPropertiesList() const
	{
		std::vector<const Properties*> blocks;
		blocks.reserve(m_subBlocks.size());
		for (const auto& block : m_subBlocks)
			blocks.push_back(block.get());
		return blocks;
	}

	// The name does not count toward emptiness, and clear keeps it.
	bool Properties::empty() const { return m_params.empty() && m_subBlocks.empty(); }

	void Properties::clear()
	{
		m_params.clear();
		m_index.clear();
		m_subBlocks.clear();
	}

	// Compares name, parameters (keys, texts and attributes, in order) and sub-blocks in order.
	// m_index is left out because it follows from m_params.
	bool Properties::operator==(const Properties& other) const
	{
		if (m_name != other.m_name || m_params != other.m_params || m_subBlocks.size() != other.m_subBlocks.size())
			return false;
		for (size_t i = 0; i < m_subBlocks.size(); ++i)
			if (*m_subBlocks[i] != *other.m_subBlocks[i])
				return false;
		return true;
	}
}
