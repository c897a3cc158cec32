#pragma once

// The header's XML cut into its top-level blocks, so that a header of a million images is read
// one block at a time: a whole tree of it would take ten times its size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Velquari::detail::ImageFileHeader
{
	/// A <property> element that is a child of the root: bytes [begin, end) of the XML.
	struct BlockSpan
	{
		std::size_t begin = 0;
		std::size_t end = 0;
		/// Its "name" attribute is literally "image" (one written with references is not counted
		/// here, but is an image all the same once parsed).
		bool image = false;
	};

	struct HeaderBlocks
	{
		/// The XML without those blocks: the root with its parameters.
		std::string root;
		std::vector<BlockSpan> blocks;
	};

	/// Cuts `xml` into the root and its <property> children. Only the nesting is checked here
	/// (tags closed in order, comments, CDATA sections, processing instructions and quoted
	/// attributes ended); each part is then parsed as XML on its own. Throws std::runtime_error
	/// "malformed header: ..." when the nesting is broken.
	HeaderBlocks splitHeader(std::string_view xml);
}
