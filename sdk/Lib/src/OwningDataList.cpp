/*
 * Owns data items and hands out a non-owning DataList view of them. extractFirstImage moves the
 * first SharedImageSet that matches out to the caller. A kind or modality of 0 matches any.
 */
#include <velquari/Lib/OwningDataList.h>

#include <velquari/Lib/SharedImageSet.h>

namespace Velquari
{
	DataList OwningDataList::dataList() const
	{
		DataList list;
		// Taken items leave an empty slot behind; the view skips it.
		for (const auto& item : m_items)
			if (item)
				list.add(item.get());
		return list;
	}

	std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(int kind, int modality)
	{
		for (auto& item : m_items)
		{
			auto* set = dynamic_cast<SharedImageSet*>(item.get());
			if (!set || (kind != 0 && set->kind() != kind) || (modality != 0 && set->modality() != modality))
				continue;
			// release, not reset: ownership passes to the returned pointer and a null slot stays
			// behind.
			item.release();
			return std::unique_ptr<SharedImageSet>(set);
		}
		return nullptr;
	}
}
