/*
 * Loads and saves one image set at the stored path; `load` accepts only index 0 or -1 and returns
 * null otherwise or when reading fails.
 */
#include <velquari/Lib/VelquariFile.h>

#include <velquari/Lib/ImageFile.h>

namespace Velquari
{
	std::unique_ptr<OwningDataList> VelquariFile::load(int index) const
	{
		if (index != -1 && index != 0)
			return nullptr;
		std::unique_ptr<SharedImageSet> set = readImageSet(m_path);
		if (!set)
			return nullptr;
		return std::make_unique<OwningDataList>(std::move(set));
	}

	bool VelquariFile::save(const SharedImageSet& set) const
	{
		return writeImageSet(set, m_path);
	}
}
