/*
 * Thin entry points over the XML form of Properties. saveToString renders only the Xml format, and
 * when given a root name it renders a renamed copy. saveToXML passes that text to writeOutputFile,
 * and loadFromXML reads a file.
 */
#include <velquari/Core/PropertiesIO.h>

#include <velquari/Core/OutputFile.h>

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
		// False for any format other than Xml, or when the write fails.
		return text && writeOutputFile(path, text->data(), text->size());
	}

	std::unique_ptr<Properties> loadFromXML(const std::string& path)
	{
		return Properties::readXmlFile(path);
	}
}
