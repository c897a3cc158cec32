/*
 * Tests the XML form of Properties. It checks that a tree with every value type and many awkward
 * texts round-trips, and the exact text that toXml writes. It also checks which hand-written
 * variations the reader accepts, the exact message for each structure the format refuses, parse
 * errors with their offset, the nesting limit, and reading and writing files. The parse helper
 * wraps fromXml and enforces its error contract: the string is cleared on success and non-empty on
 * failure. TemporaryDirectory gives each test a folder of its own, which it empties on creation
 * and removes on destruction.
 */
#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

using Velquari::Properties;

namespace
{
	// Texts that XML must carry unchanged as keys, values, attribute values and block names.
	const std::vector<std::string> awkwardTexts = {
	    "", " ", "  padded  ", "\t", "\n", "\r", "\r\n", "line1\nline2\n", "<tag attr=\"v\">&amp;'</tag>", "]]>",
	    "\x01\x02\x1f", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xff\xfe invalid UTF-8", "<!-- not a comment -->",
	    "<?xml version=\"1.0\"?>", "<![CDATA[x]]>", "&#65; &lt;"};

	// A tree with every value type, attributes, repeated and empty names and some depth.
	Properties nestedTree()
	{
		Properties root("root");
		root.setParam("flag", true);
		root.setParam("count", -42);
		root.setParam("pitch", 0.1);
		// Negative zero, the smallest subnormal, NaN and negative infinity are values a decimal
		// text form can easily lose or alter.
		root.setParam("special", std::vector<double>{-0.0, std::numeric_limits<double>::denorm_min(),
		                                             std::numeric_limits<double>::quiet_NaN(),
		                                             -std::numeric_limits<double>::infinity()});
		root.setParam("origin", Eigen::Vector3d(1, -2.5, 1e-300));
		root.setParam("size", Eigen::Vector3i(128, 64, 1));
		// An empty vector must still come back as a parameter, not vanish.
		root.setParam("empty", std::vector<int>{});
		root.setParamAttribute("pitch", "min", "0");
		root.setParamAttribute("pitch", "suffix", " mm");
		// An attribute whose value holds commas and spaces.
		root.setParamAttribute("count", "values", "a, b, c");
		for (int i = 0; i < 3; ++i)
		{
			Properties* roi = root.addSubProperties("rois");
			roi->setParam("points", std::vector<Eigen::Vector2d>{{i, 0.5}, {-1.0 * i, 2}, {3, 1e10}});
		}
		// A block with an empty name, and next a block whose only child has the same name.
		root.addSubProperties("");
		root.addSubProperties("blank")->addSubProperties("blank");
		Properties* level = root.addSubProperties("chain");
		// Forty levels, each holding its depth; the innermost block stays empty.
		for (int depth = 0; depth < 40; ++depth)
		{
			level->setParam("depth", depth);
			level = level->addSubProperties("chain");
		}
		Properties* strings = root.addSubProperties("strings");
		for (size_t i = 0; i < awkwardTexts.size(); ++i)
		{
			// Each awkward text appears as a value, an attribute value, a parameter key and a
			// block name. The first text is the empty string, so one key is "".
			strings->setParam("text" + std::to_string(i), awkwardTexts[i]);
			strings->setParamAttribute("text" + std::to_string(i), "values", awkwardTexts[i]);
			strings->setParam(awkwardTexts[i], static_cast<int>(i));
			strings->addSubProperties(awkwardTexts[i])->setParam("k", awkwardTexts[i]);
		}
		return root;
	}

	// <param name="k0"/>... with keys k0 to k(count - 1).
	std::string manyParams(int count)
	{
		// Single-quoted, self-closing parameters; the refusal tests use them to grow a block past
		// a given size.
		std::string xml;
		for (int i = 0; i < count; ++i)
			xml += "<param name='k" + std::to_string(i) + "'/>";
		return xml;
	}

	// Attributes a0="0" ... a(count - 1)="count - 1".
	std::string manyAttributes(int count)
	{
		std::string xml;
		for (int i = 0; i < count; ++i)
			xml += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
		return xml;
	}

	std::unique_ptr<Properties> parse(const std::string& xml, std::string& error)
	{
		// The preset value makes sure fromXml clears the string on success rather than leaving it
		// untouched.
		error = "not cleared";
		auto tree = Properties::fromXml(xml, &error);
		if (tree)
			EXPECT_EQ(error, "");
		else
			EXPECT_NE(error, "");
		return tree;
	}

	class TemporaryDirectory
	{
	public:
		// The process id and the test name make the folder distinct between tests and between
		// concurrent test processes.
		TemporaryDirectory()
		    : m_path(std::filesystem::temp_directory_path() /
		             ("velquari_core_test_" + std::to_string(::getpid()) + "_" +
		              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
		{
			// Leftovers from an earlier run that ended before its destructor ran are cleared
			// first.
			std::filesystem::remove_all(m_path);
			std::filesystem::create_directories(m_path);
		}
		~TemporaryDirectory() { std::filesystem::remove_all(m_path); }
		// file("") yields the folder's own path with a trailing separator; FileErrors uses it to
		// read and write a directory.
		std::string file(const std::string& name) const { return (m_path / name).string(); }

	private:
		std::filesystem::path m_path;
	};
}

TEST(PropertiesXml, NestedTreeRoundTrips)
{
	const Properties tree = nestedTree();
	const std::string xml = tree.toXml();
	std::string error;
	auto back = parse(xml, error);
	ASSERT_NE(back, nullptr) << error;
	EXPECT_EQ(*back, tree);
	// Re-serialising the parsed tree gives the same bytes, so toXml output depends only on the
	// tree's content.
	EXPECT_EQ(back->toXml(), xml);
}

TEST(PropertiesXml, AwkwardTextsRoundTripEverywhere)
{
	for (const std::string& text : awkwardTexts)
	{
		// The one text serves at once as the root name, a key, an attribute value, a sub-block
		// name and a value.
		Properties tree(text);
		tree.setParam(text, text);
		tree.setParamAttribute(text, "suffix", text);
		tree.addSubProperties(text)->setParam("v", text);
		std::string error;
		auto back = parse(tree.toXml(), error);
		ASSERT_NE(back, nullptr) << '"' << text << "\": " << error;
		EXPECT_EQ(*back, tree) << '"' << text << "\" became:\n" << back->toXml();
	}
}

TEST(PropertiesXml, WrittenForm)
{
	Properties tree("root");
	tree.setParam("pitch", 0.3);
	tree.setParamAttribute("pitch", "min", "0");
	tree.setParamAttribute("pitch", "suffix", " mm");
	tree.setParam("label", std::string());
	tree.setParam("expression", std::string("a < b & c"));
	tree.addSubProperties("transducer")->setParam("numberElements", 128);
	tree.addSubProperties("empty");
	// The expected text shows the layout. Children are indented with tabs, and attributes follow
	// name in the order they were set. An empty string value and an empty block are written
	// self-closing, and `<` and `&` in text are escaped. The document ends with a line break.
	EXPECT_EQ(tree.toXml(), "<?xml version=\"1.0\"?>\n"
	                        "<properties name=\"root\">\n"
	                        "\t<param name=\"pitch\" min=\"0\" suffix=\" mm\">0.3</param>\n"
	                        "\t<param name=\"label\" />\n"
	                        "\t<param name=\"expression\">a &lt; b &amp; c</param>\n"
	                        "\t<property name=\"transducer\">\n"
	                        "\t\t<param name=\"numberElements\">128</param>\n"
	                        "\t</property>\n"
	                        "\t<property name=\"empty\" />\n"
	                        "</properties>\n");
}

TEST(PropertiesXml, ReadsHandWrittenDocuments)
{
	// The document opens with a UTF-8 byte order mark and a declaration with an encoding, has
	// comments, uses single quotes and CDATA, has a root without a name, and repeats a block name.
	const std::string xml = "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	                        "<!-- saved by hand -->\n"
	                        "<properties>\n"
	                        "  <property name='sub'><param name='x'>1</param></property>\n"
	                        "  <param name='late' min='1'><![CDATA[<raw> & text]]></param>\n"
	                        "  <param name='spaced'>  2.5\n  </param>\n"
	                        "  <param name='mixed'>a<!-- gone -->b</param>\n"
	                        "  <property name='sub'/>\n"
	                        "</properties>\n";
	std::string error;
	auto tree = parse(xml, error);
	ASSERT_NE(tree, nullptr) << error;
	EXPECT_EQ(tree->name(), "");
	// Sub-blocks are not listed among the keys, and the keys keep document order.
	EXPECT_EQ(tree->paramKeys(), (std::vector<std::string>{"late", "spaced", "mixed"}));
	EXPECT_EQ(*tree->paramText("late"), "<raw> & text");
	EXPECT_EQ(tree->paramAttribute("late", "min"), "1");
	// The comment is dropped and the text on either side of it joined.
	EXPECT_EQ(*tree->paramText("mixed"), "ab");
	double spaced = 0;
	// The whitespace around "2.5" does not stop conversion to double.
	EXPECT_TRUE(tree->param("spaced", spaced));
	EXPECT_EQ(spaced, 2.5);
	// Unlike parameters, blocks may share a name. subProperties returns the first one, which is
	// the one holding x.
	EXPECT_EQ(tree->subPropertiesAll("sub").size(), 2u);
	int x = 0;
	EXPECT_TRUE(tree->subProperties("sub")->param("x", x));
	EXPECT_EQ(x, 1);
}

TEST(PropertiesXml, RefusesWhatTheFormDoesNotHave)
{
	// Each input is paired with the whole expected message. Messages about a parameter quote the
	// name attribute of its enclosing block. A repeated name attribute counts as "Unexpected" on
	// <properties> but "Invalid" on a parameter.
	const std::pair<std::string, std::string> cases[] = {
	    {"", "Expected one <properties> root element, found 0 elements"},
	    {"  \n ", "Expected one <properties> root element, found 0 elements"},
	    {"<properties/><properties/>", "Expected one <properties> root element, found 2 elements"},
	    {"<property name='a'/>", "Unexpected root element <property>, expected <properties>"},
	    {"garbage", "Unexpected text outside the <properties> element"},
	    {"<properties/>trailing", "Unexpected text outside the <properties> element"},
	    {"<properties name='r'><foo/></properties>", "Unexpected element <foo> in block \"r\""},
	    {"<properties name='r'><property name='s'><properties/></property></properties>",
	     "Unexpected element <properties> in block \"s\""},
	    {"<properties name='r'><param>1</param></properties>", "Parameter without a \"name\" attribute in block \"r\""},
	    {"<properties name='r'><param name='a'>1</param><param name='a'>2</param></properties>",
	     "Duplicate parameter \"a\" in block \"r\""},
	    {"<properties name='r'><param name='a'>1<b/></param></properties>", "Unexpected element <b> inside parameter \"a\""},
	    {"<properties name='r'>text<param name='a'/></properties>", "Unexpected text in block \"r\""},
	    {"<properties name='r' x='1'/>", "Unexpected attribute \"x\" on <properties>"},
	    {"<properties name='r' name='q'/>", "Unexpected attribute \"name\" on <properties>"},
	    {"<properties><property nam='s'/></properties>", "Unexpected attribute \"nam\" on <property>"},
	    {"<properties><param name='a' min='1' min='2'/></properties>", "Invalid attribute \"min\" on parameter \"a\""},
	    {"<properties><param name='a' name='b'/></properties>", "Invalid attribute \"name\" on parameter \"a\""},
	    // Past the size where a block looks keys up in its index.
	    {"<properties name='r'>" + manyParams(40) + "<param name='k7'/></properties>",
	     "Duplicate parameter \"k7\" in block \"r\""},
	    {"<properties><param name='a'" + manyAttributes(40) + " a7='x' a3='y'/></properties>",
	     "Invalid attribute \"a7\" on parameter \"a\""},
	};
	for (const auto& [xml, expected] : cases)
	{
		std::string error;
		EXPECT_EQ(parse(xml, error), nullptr) << xml;
		EXPECT_EQ(error, expected) << xml;
	}
}

TEST(PropertiesXml, ReportsParseErrorsWithTheirOffset)
{
	// Both truncated inputs report the index of their last byte: 11 for the 12-byte "<properties>"
	// and 10 for "<properties".
	const std::pair<std::string, std::string> cases[] = {
	    {"<properties>", "XML parse error at offset 11: "},
	    {"<properties", "XML parse error at offset 10: "},
	    {"<properties><param name='a'>1</properties>", "XML parse error at offset "},
	    {"<properties name='unterminated/>", "XML parse error at offset "},
	};
	for (const auto& [xml, prefix] : cases)
	{
		std::string error;
		EXPECT_EQ(parse(xml, error), nullptr) << xml;
		// rfind with position 0 only matches at the start, so this is a starts-with check.
		EXPECT_EQ(error.rfind(prefix, 0), 0u) << xml << ": " << error;
		// The message must go on past the offset with a description.
		EXPECT_GT(error.size(), prefix.size()) << "no description for " << xml;
	}
	EXPECT_EQ(Properties::fromXml("<properties"), nullptr);  // without an error string
}

TEST(PropertiesXml, NestingIsLimited)
{
	// nested(d) builds a root plus d - 1 nested unnamed <property> blocks, so d blocks in all. For
	// example, nested(3) is <properties><property><property></property></property></properties>.
	auto nested = [](int depth) {
		std::string xml = "<properties>";
		for (int i = 1; i < depth; ++i)
			xml += "<property>";
		for (int i = 1; i < depth; ++i)
			xml += "</property>";
		return xml + "</properties>";
	};
	std::string error;
	auto deepest = parse(nested(Properties::maxXmlDepth), error);
	ASSERT_NE(deepest, nullptr) << error;
	int depth = 1;
	// This follows the first child down, counting one level per block.
	for (const Properties* p = deepest.get(); !p->subPropertiesList().empty(); p = p->subPropertiesList().front())
		++depth;
	EXPECT_EQ(depth, Properties::maxXmlDepth);

	EXPECT_EQ(parse(nested(Properties::maxXmlDepth + 1), error), nullptr);
	EXPECT_EQ(error, "Blocks nested deeper than 1000 levels");
	// Input far past the limit gets the same message rather than a generic parse error.
	EXPECT_EQ(parse(nested(200000), error), nullptr);
	EXPECT_EQ(error, "Blocks nested deeper than 1000 levels");
}

TEST(PropertiesXml, FilesRoundTrip)
{
	TemporaryDirectory directory;
	const Properties tree = nestedTree();
	const std::string path = directory.file("tree.xml");
	ASSERT_TRUE(tree.writeXmlFile(path));
	std::string error = "not cleared";
	// readXmlFile must clear the error string on success, as fromXml does.
	auto back = Properties::readXmlFile(path, &error);
	ASSERT_NE(back, nullptr) << error;
	EXPECT_EQ(error, "");
	EXPECT_EQ(*back, tree);

	// Writing again replaces the whole file.
	ASSERT_TRUE(Properties("short").writeXmlFile(path));
	// Reading without an error pointer is also allowed.
	back = Properties::readXmlFile(path);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(*back, Properties("short"));
}

TEST(PropertiesXml, FileErrors)
{
	TemporaryDirectory directory;
	std::string error;
	const std::string missing = directory.file("missing.xml");
	EXPECT_EQ(Properties::readXmlFile(missing, &error), nullptr);
	// A missing file and a directory both give the same "Could not read" message.
	EXPECT_EQ(error, "Could not read the file \"" + missing + "\"");

	const std::string folder = directory.file("");
	EXPECT_EQ(Properties::readXmlFile(folder, &error), nullptr);
	EXPECT_EQ(error, "Could not read the file \"" + folder + "\"");

	const std::string malformed = directory.file("malformed.xml");
	// The stream is a temporary, so it is flushed and closed at the end of this statement, before
	// the file is read.
	std::ofstream(malformed) << "<properties><param name='a'/><param name='a'/></properties>";
	EXPECT_EQ(Properties::readXmlFile(malformed, &error), nullptr);
	// Parse errors are prefixed with the path and ": ". An unnamed root appears as "" in the
	// message.
	EXPECT_EQ(error, malformed + ": Duplicate parameter \"a\" in block \"\"");

	// Writing does not create missing folders and cannot replace a directory; both cases return
	// false.
	EXPECT_FALSE(Properties("x").writeXmlFile(directory.file("no/such/folder/x.xml")));
	EXPECT_FALSE(Properties("x").writeXmlFile(directory.file("")));  // the directory itself
}
