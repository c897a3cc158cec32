#include <velquari/Core/PropertiesIO.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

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

	bool saveToXML(const Properties& properties, const std::string& path, int format, const std::string& rootName)
	{
		const std::optional<std::string> text = saveToString(properties, format, rootName);
		if (!text)
			return false;
		// A name of its own per process, so that two writers never share a temporary file.
		const std::string temporary = path + ".tmp" + std::to_string(::getpid());
		{
			std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
			file << *text;
			file.close();
			if (!file)
			{
				std::remove(temporary.c_str());
				return false;
			}
		}
		if (std::rename(temporary.c_str(), path.c_str()) != 0)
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
