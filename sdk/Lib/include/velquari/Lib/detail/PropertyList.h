#pragma once

// The texts of a set's properties by key, in the order their keys were first set.

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Velquari::detail
{
	/// Keys with their texts, in the order the keys were first set; a key set again keeps its
	/// place and takes the new text. A key is found through the hash of the keys (a file's header
	/// may hold a million), so n keys are set in time linear in n; the index holds positions, not
	/// second copies of the keys. `KeyEqual` compares keys (tests count its calls).
	template <class KeyEqual = std::equal_to<std::string>>
	class PropertyList
	{
	public:
		using Entries = std::vector<std::pair<std::string, std::string>>;

		explicit PropertyList(KeyEqual equal = KeyEqual()) : m_equal(std::move(equal)) {}

		void set(const std::string& key, const std::string& text)
		{
			const std::size_t hash = std::hash<std::string>()(key);
			if (std::string* found = find(key, hash))
			{
				*found = text;
				return;
			}
			m_entries.emplace_back(key, text);
			try
			{
				m_index.emplace(hash, m_entries.size() - 1);
			}
			catch (...)
			{
				m_entries.pop_back();
				throw;
			}
		}

		/// The text of `key`, or null.
		const std::string* find(const std::string& key) const
		{
			return const_cast<PropertyList*>(this)->find(key, std::hash<std::string>()(key));
		}

		const Entries& entries() const { return m_entries; }

	private:
		std::string* find(const std::string& key, std::size_t hash)
		{
			const auto [first, last] = m_index.equal_range(hash);
			for (auto at = first; at != last; ++at)
			{
				auto& [k, v] = m_entries[at->second];
				if (m_equal(k, key))
					return &v;
			}
			return nullptr;
		}

		Entries m_entries;
		/// Position in `m_entries` of each key, by the key's hash.
		std::unordered_multimap<std::size_t, std::size_t> m_index;
		KeyEqual m_equal;
	};
}
