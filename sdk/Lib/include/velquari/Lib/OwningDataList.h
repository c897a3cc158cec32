#pragma once

#include <velquari/Lib/Data.h>
#include <velquari/Lib/DataList.h>

#include <memory>
#include <vector>

namespace Velquari
{
	class SharedImageSet;

	/// Data handed from an algorithm to its caller, with ownership.
	class OwningDataList
	{
	public:
		OwningDataList() = default;
		explicit OwningDataList(std::unique_ptr<Data> item) { add(std::move(item)); }

		void add(std::unique_ptr<Data> item) { m_items.push_back(std::move(item)); }
		int size() const { return int(m_items.size()); }
		bool empty() const { return m_items.empty(); }
		Data* at(int i) const { return m_items.at(std::size_t(i)).get(); }
		/// Releases item i to the caller.
		std::unique_ptr<Data> take(int i) { return std::move(m_items.at(std::size_t(i))); }
		/// A non-owning view.
		DataList dataList() const;
		/// Releases the first image set whose kind is `kind` and whose modality is `modality` (0
		/// matches any value of either); null when there is none. Its slot stays empty.
		std::unique_ptr<SharedImageSet> extractFirstImage(int kind, int modality);

	private:
		std::vector<std::unique_ptr<Data>> m_items;
	};
}
