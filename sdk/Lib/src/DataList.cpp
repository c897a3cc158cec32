#include <velquari/Lib/DataList.h>
#include <velquari/Lib/SharedImageSet.h>

namespace Velquari
{
	std::vector<SharedImageSet*> DataList::getImages(int kind, int modality) const
	{
		std::vector<SharedImageSet*> sets;
		for (Data* item : m_items)
		{
			if (!item || item->dataType() != Data::Type::ImageSet)
				continue;
			// The cast guards against a foreign Data that calls itself an image set.
			auto* set = dynamic_cast<SharedImageSet*>(item);
			if (!set || (kind != 0 && set->kind() != kind) || (modality != -1 && set->modality() != modality))
				continue;
			sets.push_back(set);
		}
		return sets;
	}
}
