#pragma once

#include <velquari/Lib/Data.h>

#include <vector>

namespace Velquari
{
	class SharedImageSet;

	/// The data a user selected for an algorithm; the list does not own its items.
	class DataList
	{
	public:
		DataList() = default;
		DataList(std::initializer_list<Data*> items) : m_items(items) {}

		void add(Data* item) { m_items.push_back(item); }
		int size() const { return int(m_items.size()); }
		Data* at(int i) const { return m_items.at(std::size_t(i)); }
		const std::vector<Data*>& items() const { return m_items; }

		/// Image sets of that kind (0: any) and modality (-1: any), in order.
		std::vector<SharedImageSet*> getImages(int kind = 0, int modality = -1) const;

	private:
		std::vector<Data*> m_items;
	};
}
