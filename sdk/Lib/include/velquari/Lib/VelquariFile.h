#pragma once

#include <velquari/Lib/OwningDataList.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>
#include <string>

namespace Velquari
{
	/// A host image file (".qxf", see ImageFile.h) as data: loads into and saves from data lists.
	class VelquariFile
	{
	public:
		explicit VelquariFile(std::string path) : m_path(std::move(path)) {}
		const std::string& path() const { return m_path; }

		/// The file's image set (the format holds one) in a list, or null when the file cannot be
		/// read. `index` selects the set to read; -1 reads all of them.
		std::unique_ptr<OwningDataList> load(int index = -1) const;
		/// Writes `set`, replacing the file only once the new one is complete; whether it worked.
		bool save(const SharedImageSet& set) const;

	private:
		std::string m_path;
	};
}
