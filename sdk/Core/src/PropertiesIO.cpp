#include <velquari/Core/PropertiesIO.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace Velquari::PropertiesIO
{
	std::optional<std::string> saveToString(const Properties& properties, int format, const std::string& rootName)
	{
		if (format != Xml)
			return std::nullopt;
		if (rootName.empty())
			return properties.toXml();
		Properties renamed(properties);
		renamed.setName(rootName);
		return renamed.toXml();
	}

	namespace
	{
		/// Writes all of `text` to `fd`.
		bool writeAll(int fd, std::string_view text)
		{
			while (!text.empty())
			{
				const ssize_t done = ::write(fd, text.data(), text.size());
				if (done < 0 && errno == EINTR)
					continue;
				if (done <= 0)
					return false;
				text.remove_prefix(std::size_t(done));
			}
			return true;
		}

		/// A new temporary file beside `path`, made here (a name taken, by a leftover or by a link
		/// someone planted, is passed over, never opened); -1 when none can be made.
		int createTemporary(const std::string& path, std::string& temporary)
		{
			// A name of its own per process, so that two writers never share a temporary file.
			const std::string stem = path + ".tmp" + std::to_string(::getpid());
			for (int attempt = 0; attempt < 100; ++attempt)
			{
				temporary = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
				const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
				if (fd >= 0 || errno != EEXIST)
					return fd;
			}
			return -1;
		}
	}

	bool saveToXML(const Properties& properties, const std::string& path, int format, const std::string& rootName)
	{
		const std::optional<std::string> text = saveToString(properties, format, rootName);
		if (!text)
			return false;
		std::string temporary;
		const int fd = createTemporary(path, temporary);
		if (fd < 0)
			return false;
		const bool written = writeAll(fd, *text);
		if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0)
		{
			std::remove(temporary.c_str());
			return false;
		}
		return true;
	}

	std::unique_ptr<Properties> loadFromXML(const std::string& path)
	{
		return Properties::readXmlFile(path);
	}
}
