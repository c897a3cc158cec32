#pragma once

#include <velquari/Core/Properties.h>

#include <memory>
#include <optional>
#include <string>

namespace Velquari::PropertiesIO
{
	/// Text formats of a `Properties` tree.
	enum Format : int
	{
		/// The XML form of `Properties::toXml`.
		Xml = 0
	};

	/// The tree as text in `format`; nothing for an unknown format. `rootName`, when not empty,
	/// replaces the name of the root block in the text.
	std::optional<std::string> saveToString(const Properties& properties, int format, const std::string& rootName);
	/// Writes the text of `saveToString` to `path` as every output is written (`writeOutputFile`,
	/// see OutputFile.h): a reader never sees a partial file, and nothing the writer did not make
	/// is replaced or removed. Whether the file was written.
	bool saveToXML(const Properties& properties, const std::string& path, int format, const std::string& rootName);
	/// The tree of an XML file, or null when it cannot be read or parsed.
	std::unique_ptr<Properties> loadFromXML(const std::string& path);
}
