#include <velquari/Lib/OwningDataList.h>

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
}
