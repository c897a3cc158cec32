// XML form of a Properties tree (UTF-8, written by pugixml with tab indentation):
//
//   <?xml version="1.0"?>
//   <properties name="root">
//   	<param name="pitch" min="0" suffix=" mm">0.3</param>
//   	<param name="label" />
//   	<property name="transducer">
//   		<param name="numberElements">128</param>
//   	</property>
//   	<property name="rois">...</property>
//   </properties>
//
// - The root element is <properties>, every sub-block a <property>; both carry the block's
//   name in "name" (an empty name when the attribute is missing) and no other attribute.
// - A <param> carries its key in "name" (required, unique within its block) and the
//   parameter's attributes as further XML attributes, in order. Its text is the element's
//   character data, kept verbatim: whitespace-only texts, line breaks (no end-of-line
//   normalisation) and control characters (written as character references) read back
//   unchanged. CDATA sections are accepted. A <param> has no child elements.
// - Parameters and sub-blocks keep their order among their own kind; on reading, the order
//   of parameters relative to sub-blocks does not matter.
// - Comments, processing instructions and the document type are ignored. Anything else
//   (other elements, attributes or text between elements) makes the document invalid.

#include <velquari/Core/Properties.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Velquari
{
	namespace
	{
		// Parse without end-of-line normalisation so that "\r" in a text survives, and keep a
		// whitespace-only text when it is an element's only content. As a fragment, so that text
		// around the root element is seen (and refused) rather than silently dropped.
		constexpr unsigned int parseOptions =
		    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata_single |
		    pugi::parse_fragment;

		bool isWhitespace(const char* text)
		{
			for (; *text; ++text)
				if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
					return false;
			return true;
		}

		// The text of a <param>: its character data, or an error message.
		bool readParamText(pugi::xml_node param, const std::string& key, std::string& text, std::string& error)
		{
			for (pugi::xml_node child : param.children())
			{
				if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
					text += child.value();
				else if (child.type() == pugi::node_element)
				{
					error = fmt::format("Unexpected element <{}> inside parameter \"{}\"", child.name(), key);
					return false;
				}
			}
			return true;
		}

		// The attributes of a <param> besides its key, in order, or an error message. A set finds
		// repeated names, so that a parameter with very many attributes still reads in linear time.
		bool readParamAttributes(pugi::xml_node param, pugi::xml_attribute nameAttribute, const std::string& key,
		                         std::vector<std::pair<std::string, std::string>>& attributes, std::string& error)
		{
			std::unordered_set<std::string_view> seen;
			for (pugi::xml_attribute attribute : param.attributes())
			{
				if (attribute == nameAttribute)
					continue;
				const std::string_view attributeName = attribute.name();
				if (!Properties::isValidAttributeName(std::string(attributeName)) || !seen.insert(attributeName).second)
				{
					error = fmt::format("Invalid attribute \"{}\" on parameter \"{}\"", attributeName, key);
					return false;
				}
				attributes.emplace_back(attributeName, attribute.value());
			}
			return true;
		}

		constexpr const char* cannotReadFile = "Could not read the file \"{}\"";
		constexpr const char* fileTooLong =
		    "{}: longer than {} MiB ({} bytes), the most an XML file may hold; reading stopped after {} bytes";

		// Reads `file` to its end, but at most `limit` + 1 bytes whatever its kind (a device or a
		// pipe may never end, and a size from stat is no promise); false on a read error.
		bool readAtMost(std::istream& file, std::size_t limit, std::string& content)
		{
			constexpr std::size_t piece = std::size_t(1) << 20;
			while (content.size() <= limit)
			{
				const std::size_t size = content.size();
				const std::size_t wanted = std::min(piece, limit + 1 - size);
				if (content.capacity() < size + wanted)
					content.reserve(std::min(limit + 1, std::max(2 * content.capacity(), size + wanted)));
				content.resize(size + wanted);
				file.read(content.data() + size, std::streamsize(wanted));
				content.resize(size + std::size_t(file.gcount()));
				if (!file)
					return !file.bad();
			}
			return true;
		}

		struct StringWriter : pugi::xml_writer
		{
			std::string text;
			void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
		};
	}

	// Reads and writes blocks straight from and to their parameter list, so that neither costs
	// more than a constant per parameter.
	class detail::PropertiesXml
	{
	public:
		static void writeBlock(const Properties& block, pugi::xml_node node)
		{
			node.append_attribute("name").set_value(block.name().c_str());
			for (const Properties::Param& p : block.m_params)
			{
				pugi::xml_node param = node.append_child("param");
				param.append_attribute("name").set_value(p.key.c_str());
				for (const auto& [attribute, value] : p.attributes)
					param.append_attribute(attribute.c_str()).set_value(value.c_str());
				if (!p.text.empty())
					param.append_child(pugi::node_pcdata).set_value(p.text.c_str());
			}
			for (const auto& sub : block.m_subBlocks)
				writeBlock(*sub, node.append_child("property"));
		}

		static bool readBlock(pugi::xml_node node, Properties& block, int depth, std::string& error)
		{
			if (depth > Properties::maxXmlDepth)
			{
				error = fmt::format("Blocks nested deeper than {} levels", Properties::maxXmlDepth);
				return false;
			}
			int names = 0;
			for (pugi::xml_attribute attribute : node.attributes())
			{
				if (std::string(attribute.name()) != "name" || ++names > 1)
				{
					error = fmt::format("Unexpected attribute \"{}\" on <{}>", attribute.name(), node.name());
					return false;
				}
			}
			block.setName(node.attribute("name").value());
			// Room for the parameters taken once: a block of many would otherwise hold up to three
			// times theirs while its list grows.
			std::size_t params = 0;
			for (pugi::xml_node child = node.child("param"); child; child = child.next_sibling("param"))
				++params;
			block.m_params.reserve(params);
			for (pugi::xml_node child : node.children())
			{
				const std::string name = child.name();
				if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
				{
					if (isWhitespace(child.value()))
						continue;
					error = fmt::format("Unexpected text in block \"{}\"", block.name());
					return false;
				}
				if (child.type() != pugi::node_element)
					continue;
				if (name == "param")
				{
					if (!readParam(child, block, error))
						return false;
				}
				else if (name == "property")
				{
					if (!readBlock(child, *block.addSubProperties({}), depth + 1, error))
						return false;
				}
				else
				{
					error = fmt::format("Unexpected element <{}> in block \"{}\"", name, block.name());
					return false;
				}
			}
			return true;
		}

	private:
		static bool readParam(pugi::xml_node node, Properties& block, std::string& error)
		{
			pugi::xml_attribute nameAttribute = node.attribute("name");
			if (!nameAttribute)
			{
				error = fmt::format("Parameter without a \"name\" attribute in block \"{}\"", block.name());
				return false;
			}
			std::string key = nameAttribute.value();
			if (block.findParam(key))
			{
				error = fmt::format("Duplicate parameter \"{}\" in block \"{}\"", key, block.name());
				return false;
			}
			std::string text;
			std::vector<std::pair<std::string, std::string>> attributes;
			if (!readParamText(node, key, text, error) ||
			    !readParamAttributes(node, nameAttribute, key, attributes, error))
				return false;
			block.appendParam(std::move(key), std::move(text)).attributes = std::move(attributes);
			return true;
		}
	};

	std::string Properties::toXml() const
	{
		pugi::xml_document document;
		detail::PropertiesXml::writeBlock(*this, document.append_child("properties"));
		StringWriter writer;
		document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
		return writer.text;
	}

	std::unique_ptr<Properties> Properties::fromXml(const std::string& xml, std::string* error)
	{
		std::string message;
		pugi::xml_document document;
		const pugi::xml_parse_result result = document.load_buffer(xml.data(), xml.size(), parseOptions);
		std::unique_ptr<Properties> tree;
		if (!result)
			message = fmt::format("XML parse error at offset {}: {}", result.offset, result.description());
		else
		{
			pugi::xml_node root;
			int elements = 0;
			bool text = false;
			for (pugi::xml_node child : document.children())
			{
				if (child.type() == pugi::node_element)
				{
					root = child;
					++elements;
				}
				text |= (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) && !isWhitespace(child.value());
			}
			if (text)
				message = "Unexpected text outside the <properties> element";
			else if (elements != 1)
				message = fmt::format("Expected one <properties> root element, found {} elements", elements);
			else if (std::string(root.name()) != "properties")
				message = fmt::format("Unexpected root element <{}>, expected <properties>", root.name());
			else
			{
				tree = std::make_unique<Properties>();
				if (!detail::PropertiesXml::readBlock(root, *tree, 1, message))
					tree.reset();
			}
		}
		if (error)
			*error = tree ? std::string() : message;
		return tree;
	}

	std::unique_ptr<Properties> Properties::readXmlFile(const std::string& path, std::string* error)
	{
		std::error_code ignored;
		std::ifstream file(path, std::ios::binary);
		if (!file || std::filesystem::is_directory(path, ignored))
		{
			if (error)
				*error = fmt::format(cannotReadFile, path);
			return nullptr;
		}
		return readXml(file, path, error);
	}

	std::unique_ptr<Properties> Properties::readXml(std::istream& in, const std::string& name, std::string* error)
	{
		std::string content;
		if (!readAtMost(in, maxXmlFileBytes, content))
		{
			if (error)
				*error = fmt::format(cannotReadFile, name);
			return nullptr;
		}
		if (content.size() > maxXmlFileBytes)
		{
			if (error)
				*error = fmt::format(fileTooLong, name, maxXmlFileBytes >> 20, maxXmlFileBytes, content.size());
			return nullptr;
		}
		std::string message;
		auto tree = fromXml(content, &message);
		if (error)
			*error = tree ? std::string() : fmt::format("{}: {}", name, message);
		return tree;
	}

	bool Properties::writeXmlFile(const std::string& path) const
	{
		const std::string xml = toXml();
		std::ofstream file(path, std::ios::binary | std::ios::trunc);
		if (!file)
			return false;
		file.write(xml.data(), static_cast<std::streamsize>(xml.size()));
		file.close();
		return !file.fail();
	}
}
