/*
 * Builds image files in memory from hand-written XML headers and opens them with openBytes to test
 * how the header is walked. One test fills a header with a DOCTYPE, comments, processing
 * instructions, CDATA, character references and odd quoting, all carrying look-alikes of the real
 * tags, and checks that only the real blocks count. The other feeds headers whose nesting is
 * broken and checks each error message, including the byte offset within the header that it
 * reports.
 */
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace Velquari::Testing
{
	namespace
	{
		/// Magic, header length, header, padding to 64 and `dataBytes` zero bytes.
		std::string fileWithHeader(const std::string& xml, std::size_t dataBytes)
		{
			// The four magic bytes come first, then the header length in the machine's byte order,
			// then the XML.
			std::string bytes = "QXF1";
			const std::uint32_t length = std::uint32_t(xml.size());
			bytes.append(reinterpret_cast<const char*>(&length), 4);
			bytes += xml;
			// Rounds up to the next multiple of 64 and adds the data. For example, 8 + 62 = 70
			// bytes of prefix and header with dataBytes 66 gives 128 + 66 = 194 bytes.
			bytes.resize((bytes.size() + 63) / 64 * 64 + dataBytes, '\0');
			return bytes;
		}

		std::string openError(const std::string& xml)
		{
			ImageFileReader reader;
			std::string error;
			EXPECT_FALSE(reader.openBytes(fileWithHeader(xml, 0), &error)) << xml;
			return error;
		}
	}

	TEST(ImageFileHeaderBlocks, AHeaderReadBlockByBlockReadsAsItsWholeTree)
	{
		// What XML allows around and inside the blocks, including look-alikes of their tags in a
		// comment, a processing instruction, a CDATA section and quoted attributes.
		const std::string xml = R"(<?xml version="1.0"?>
<!DOCTYPE properties [ <!ENTITY unused "<property name='image'>"> ]>
<!-- <property name="image"> -->
<properties name='QXF'>
	<param name="version">1</param>
	<?note <property name="image"/> ?>
	<param name="kind"><![CDATA[3]]></param>
	<param name="modality">4</param>
	<param name="name"><![CDATA[a </property> b]]></param>
	<property name="properties"><param name="note">x &gt; y</param></property>
	<property name="empty"/>
	<property name = 'image' >
		<param name="pixelType">5122</param><param name="width">2</param><param name="height">1</param>
		<param name="offset">0</param><param name="length">4</param>
		<property name="components"><property name="Unknown"><param name="a" unit="&gt;/>">1</param></property></property>
	</property>
	<property name="im&#97;ge"><param name="pixelType">5122</param><param name="width">1</param>
		<param name="height">1</param><param name="offset">64</param><param name="length">2</param>
		<param name="timestamp">0.5</param></property>
</properties>
)";
		ImageFileReader reader;
		std::string error;
		// 66 data bytes cover both images: the first lies at offset 0 with 4 bytes, and the second
		// at offset 64 with 2.
		ASSERT_TRUE(reader.openBytes(fileWithHeader(xml, 66), &error)) << error;
		EXPECT_EQ(reader.fields().kind(), 3);
		// The CDATA section hides an end tag from the block walk, so the name is its literal text.
		EXPECT_EQ(reader.fields().name(), "a </property> b");
		ASSERT_NE(reader.fields().property("note"), nullptr);
		EXPECT_EQ(*reader.fields().property("note"), "x > y");
		// Only the two real image blocks count. The second one's name is written with a character
		// reference and still counts.
		ASSERT_EQ(reader.images(), 2);
		EXPECT_EQ(reader.descriptor(0).width, 2);
		EXPECT_EQ(reader.descriptor(1).width, 1);
		EXPECT_DOUBLE_EQ(reader.timestamp(1), 0.5);
	}

	TEST(ImageFileHeaderBlocks, BrokenNestingIsAMalformedHeaderWithItsPlace)
	{
		const std::string root = R"(<properties name="QXF"><param name="version">1</param>)";
		struct Case
		{
			std::string xml;
			std::string error;
		};
		std::string nested = root;
		// Each "<property>" is 10 bytes long. With the root element as level 1, the one at
		// root.size() + 999 * 10 opens level 1001, and that is where the error is reported.
		for (int i = 0; i < 1000; ++i)
			nested += "<property>";
		// Offsets count from the start of the header. In the first case, 23 is the length of
		// <property name="image">, after which the stray </properties> stands. In the other cases
		// the offset points at the start of the construct that breaks.
		const std::vector<Case> cases = {
		    {root + "<property name=\"image\"></properties>",
		     fmt::format("the end tag </properties> closes no open element of that name (at offset {})", root.size() + 23)},
		    {root + "<!-- not ended", fmt::format("a comment not ended (at offset {})", root.size())},
		    {root + "<![CDATA[ not ended", fmt::format("a CDATA section not ended (at offset {})", root.size())},
		    {root + "<property name=\"image\">", fmt::format("the element <property> is not closed (at offset {})",
		                                                          root.size())},
		    {root + "<property name=\"image></property></properties>",
		     fmt::format("a malformed attribute in the tag <property> (at offset {})", root.size())},
		    {root + "< property/></properties>", fmt::format("a '<' that starts no tag (at offset {})", root.size())},
		    {nested, fmt::format("blocks nested deeper than 1000 levels (at offset {})", root.size() + 999 * 10)},
		};
		for (const Case& c : cases)
			EXPECT_EQ(openError(c.xml), "malformed header: " + c.error) << c.xml;
	}
}
