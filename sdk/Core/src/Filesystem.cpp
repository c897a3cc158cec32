/*
 * Wraps std::filesystem and POSIX stat for joining paths, checking existence and type, reading
 * modification times, removing files and folders, creating folders recursively and listing a
 * folder. Each query passes an error_code, so failures come back as false, -1 or an empty list,
 * not as exceptions.
 */
#include <velquari/Core/Filesystem.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Velquari::Filesystem
{
	namespace fs = std::filesystem;

	std::string Path::fileName() const
	{
		fs::path p(m_path);
		// A path ending in a separator, such as "a/b/", has no filename, so the last folder's name
		// "b" is returned.
		if (!p.has_filename())
			p = p.parent_path();
		return p.filename().string();
	}

	Path Path::operator/(const std::string& part) const
	{
		// A separator is added only when needed: "a" / "b" and "a/" / "b" both give "a/b", and an
		// empty path gives the part alone.
		if (m_path.empty())
			return Path(part);
		if (m_path.back() == '/')
			return Path(m_path + part);
		return Path(m_path + "/" + part);
	}

	bool Path::exists() const
	{
		std::error_code error;
		return fs::exists(m_path, error);
	}

	bool Path::isDirectory() const
	{
		std::error_code error;
		return fs::is_directory(m_path, error);
	}

	bool Path::isFile() const
	{
		std::error_code error;
		return fs::is_regular_file(m_path, error);
	}

	std::int64_t Path::lastModified() const
	{
		struct stat info{};
		if (::stat(m_path.c_str(), &info) != 0)
			return -1;
		return std::int64_t(info.st_mtime);
	}

	Path tempDirectory()
	{
		const char* tmp = std::getenv("TMPDIR");
		if (tmp && *tmp)
			return Path(tmp);
		return Path("/tmp");
	}

	bool File::remove() const
	{
		std::error_code error;
		return fs::remove(m_path.string(), error);
	}

	bool Directory::createRecursive() const
	{
		std::error_code error;
		fs::create_directories(m_path.string(), error);
		// The result is whether the folder exists afterwards, not the error code, so a folder that
		// was already there counts as created.
		return exists();
	}

	bool Directory::removeRecursive() const
	{
		std::error_code error;
		fs::remove_all(m_path.string(), error);
		return !error && !m_path.exists();
	}

	std::vector<Path> Directory::scan(int sortFlags) const
	{
		std::vector<Path> entries;
		std::error_code error;
		fs::directory_iterator it(m_path.string(), error), end;
		for (; !error && it != end; it.increment(error))
			entries.push_back(m_path / it->path().filename().string());
		// A failure partway through the listing discards the entries gathered so far.
		if (error)
			return {};
		if (sortFlags & SortByName)
			std::sort(entries.begin(), entries.end(),
			          [](const Path& a, const Path& b) { return a.string() < b.string(); });
		return entries;
	}
}
