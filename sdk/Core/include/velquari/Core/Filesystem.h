#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velquari::Filesystem
{
	/// A path in the file system (no access until asked).
	class Path
	{
	public:
		Path() = default;
		Path(std::string path) : m_path(std::move(path)) {}
		Path(const char* path) : m_path(path ? path : "") {}

		/// The path text as given or built.
		const std::string& string() const { return m_path; }
		/// The last component ("b.txt" of "/a/b.txt"; the directory's own name for "/a/dir/").
		std::string fileName() const;
		/// This path joined with `part` by one "/".
		Path operator/(const std::string& part) const;

		bool exists() const;
		bool isDirectory() const;
		bool isFile() const;
		/// Time of the last modification in seconds since 1970 (UTC), or -1 when it cannot be read.
		std::int64_t lastModified() const;

		bool operator==(const Path& o) const { return m_path == o.m_path; }
		bool operator!=(const Path& o) const { return m_path != o.m_path; }

	private:
		std::string m_path;
	};

	/// The folder for temporary files: $TMPDIR when set, else /tmp.
	Path tempDirectory();

	class File
	{
	public:
		explicit File(Path path) : m_path(std::move(path)) {}
		const Path& path() const { return m_path; }
		/// Whether a regular file (or a link to one) exists at the path.
		bool exists() const { return m_path.isFile(); }
		/// Deletes the file; whether a file was deleted. Never throws.
		bool remove() const;

	private:
		Path m_path;
	};

	class Directory
	{
	public:
		/// Orders of `scan`.
		enum SortFlags : int
		{
			Unsorted = 0,
			/// By path text, byte-wise.
			SortByName = 1
		};

		explicit Directory(Path path) : m_path(std::move(path)) {}
		const Path& path() const { return m_path; }
		bool exists() const { return m_path.isDirectory(); }
		/// Creates the folder and every missing parent; whether the folder exists afterwards.
		bool createRecursive() const;
		/// Deletes the folder with everything in it; whether nothing is left. A missing folder counts
		/// as removed. Never throws.
		bool removeRecursive() const;
		/// The entries directly in the folder (files, folders and others; not "." and ".."), each as
		/// this folder's path joined with the entry's name. Empty when the folder cannot be read.
		std::vector<Path> scan(int sortFlags) const;

	private:
		Path m_path;
	};
}
