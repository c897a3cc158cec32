// Cutting the header's XML into its top-level blocks. Only the nesting is followed here: every
// part is parsed as XML afterwards, which finds whatever else is wrong in it.
#include "ImageFileHeaderBlocks.h"

#include <velquari/Core/Properties.h>

#include <fmt/format.h>

#include <stdexcept>

namespace Velquari
{
	namespace H = detail::ImageFileHeader;

	namespace
	{
		constexpr std::size_t npos = std::string_view::npos;

		bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

		// Makes one pass over the XML, jumping from each '<' to the next and keeping the names of
		// open elements in m_open. Every <property> opened while only the root is open becomes a
		// block, and the text around the blocks is copied into the root in order.
		class Splitter
		{
		public:
			explicit Splitter(std::string_view xml) : m_xml(xml) {}

			H::HeaderBlocks split()
			{
				// Text between markup is passed over by the find; only what starts at a '<' is
				// inspected.
				while ((m_at = m_xml.find('<', m_at)) != npos)
				{
					if (startsWith("<!--"))
						skipPast("-->", "a comment not ended");
					else if (startsWith("<![CDATA["))
						skipPast("]]>", "a CDATA section not ended");
					else if (startsWith("<?"))
						skipPast("?>", "a processing instruction not ended");
					else if (startsWith("<!"))
						skipDeclaration();
					else if (startsWith("</"))
						endTag();
					else
						startTag();
				}
				// Names are views that begin one past their '<', so stepping back one puts the
				// reported offset at the unclosed start tag.
				if (!m_open.empty())
				{
					// At the '<' of its start tag.
					m_at = std::size_t(m_open.back().data() - m_xml.data()) - 1;
					fail("the element <{}> is not closed", m_open.back());
				}
				// Whatever follows the last block, such as the root's end tag, ends the root text.
				m_result.root.append(m_xml.substr(m_copied));
				return std::move(m_result);
			}

		private:
			template <class... Args>
			[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) const
			{
				throw std::runtime_error(fmt::format("malformed header: {} (at offset {})",
				                                     fmt::format(format, std::forward<Args>(args)...), m_at));
			}

			bool startsWith(std::string_view text) const { return m_xml.compare(m_at, text.size(), text) == 0; }

			void skipPast(std::string_view end, const char* what)
			{
				// The search starts two past the '<', and m_at then lands just past the
				// terminator.
				const std::size_t found = m_xml.find(end, m_at + 2);
				if (found == npos)
					fail("{}", what);
				m_at = found + end.size();
			}

			/// <!DOCTYPE ...>, with an internal subset in brackets and quoted texts.
			void skipDeclaration()
			{
				// A '>' ends the declaration only outside quotes and brackets. In <!DOCTYPE r
				// [<!ENTITY e "a>b">]> the quoted '>' and the one closing the entity are passed
				// over, and the last one ends it.
				int brackets = 0;
				char quote = 0;
				for (std::size_t i = m_at + 2; i < m_xml.size(); ++i)
				{
					const char c = m_xml[i];
					if (quote)
						quote = c == quote ? 0 : quote;
					else if (c == '"' || c == '\'')
						quote = c;
					else if (c == '[')
						++brackets;
					else if (c == ']')
						--brackets;
					else if (c == '>' && brackets <= 0)
					{
						m_at = i + 1;
						return;
					}
				}
				fail("a declaration not ended");
			}

			// Reads a name up to whitespace, '/', '>', '=' or the end. The name is empty when the
			// first character is one of these.
			std::string_view nameAt(std::size_t from) const
			{
				std::size_t end = from;
				while (end < m_xml.size() && !isSpace(m_xml[end]) && m_xml[end] != '/' && m_xml[end] != '>' &&
				       m_xml[end] != '=')
					++end;
				return m_xml.substr(from, end - from);
			}

			void endTag()
			{
				const std::string_view name = nameAt(m_at + 2);
				const std::size_t close = m_xml.find('>', m_at + 2);
				if (close == npos)
					fail("an end tag not ended");
				// Only the innermost open element may close, so overlapping tags such as
				// <a><b></a> are refused.
				if (m_open.empty() || m_open.back() != name)
					fail("the end tag </{}> closes no open element of that name", name);
				m_open.pop_back();
				const std::size_t end = close + 1;
				// After the pop, a single open element means a child of the root has just closed.
				// It is a block only if it opened as a <property>.
				if (m_open.size() == 1 && m_blockBegin != npos)
					addBlock(end);
				m_at = end;
			}

			void startTag()
			{
				const std::string_view name = nameAt(m_at + 1);
				if (name.empty())
					fail("a '<' that starts no tag");
				// The attributes, to the end of the tag: quoted values may hold '>' and '/'.
				std::string_view nameAttribute;
				bool hasName = false;
				std::size_t i = m_at + 1 + name.size();
				bool selfClosing = false;
				for (;;)
				{
					while (i < m_xml.size() && isSpace(m_xml[i]))
						++i;
					if (i >= m_xml.size())
						fail("the tag <{}> not ended", name);
					if (m_xml[i] == '>')
						break;
					// Stepping onto the '>' of "/>" makes end, below, fall just past the tag.
					if (m_xml.compare(i, 2, "/>") == 0)
					{
						selfClosing = true;
						++i;
						break;
					}
					const std::string_view attribute = nameAt(i);
					i += attribute.size();
					while (i < m_xml.size() && isSpace(m_xml[i]))
						++i;
					// An attribute needs a name, then an '=' with at least one character after it.
					if (attribute.empty() || i + 1 >= m_xml.size() || m_xml[i] != '=')
						fail("a malformed attribute in the tag <{}>", name);
					++i;
					while (i < m_xml.size() && isSpace(m_xml[i]))
						++i;
					const char quote = i < m_xml.size() ? m_xml[i] : 0;
					// Only quoted values are accepted, and each runs to the next quote of the same
					// kind.
					const std::size_t close = quote == '"' || quote == '\'' ? m_xml.find(quote, i + 1) : npos;
					if (close == npos)
						fail("a malformed attribute in the tag <{}>", name);
					if (attribute == "name")
					{
						// Kept as written between the quotes, with no character references
						// decoded.
						nameAttribute = m_xml.substr(i + 1, close - i - 1);
						hasName = true;
					}
					i = close + 1;
				}
				const std::size_t end = i + 1;
				// A <property> opened directly under the root starts a block at its '<'. No other
				// element starts one.
				if (m_open.size() == 1 && name == "property")
				{
					m_blockBegin = m_at;
					m_blockImage = hasName && nameAttribute == "image";
				}
				if (selfClosing)
				{
					// A self-closing child of the root is a whole block by itself.
					if (m_open.size() == 1 && m_blockBegin != npos)
						addBlock(end);
				}
				else
				{
					// The view points into m_xml, so the XML given to splitHeader must outlive the
					// result's use of these names.
					m_open.push_back(name);
					// Deeper than any tree may be: the list of open tags stays small.
					if (int(m_open.size()) > Properties::maxXmlDepth)
						fail("blocks nested deeper than {} levels", Properties::maxXmlDepth);
				}
				m_at = end;
			}

			void addBlock(std::size_t end)
			{
				// The root gets the text from the last cut up to the block. The block is kept only
				// as its span, and copying resumes after it.
				m_result.root.append(m_xml.substr(m_copied, m_blockBegin - m_copied));
				m_result.blocks.push_back({m_blockBegin, end, m_blockImage});
				m_copied = end;
				m_blockBegin = npos;
			}

			std::string_view m_xml;
			std::size_t m_at = 0;
			/// The XML before this is in the result's root or in a block.
			std::size_t m_copied = 0;
			/// Where the root's child block being read starts, or npos.
			std::size_t m_blockBegin = npos;
			bool m_blockImage = false;
			// Names of the open elements, innermost last, as views into m_xml.
			std::vector<std::string_view> m_open;
			H::HeaderBlocks m_result;
		};
	}

	H::HeaderBlocks H::splitHeader(std::string_view xml) { return Splitter(xml).split(); }
}
