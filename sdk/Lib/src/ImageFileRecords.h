#pragma once

// What a recording writes of its header as it goes, and the header made from it: the plan of a
// header (the set's XML, every image's fields and place, each distinct components block once),
// the records a resumable recording writes before each image's samples, and the plan read back
// from them. The layout is documented in sdk/Lib/ImageFileFormat.md.

#include "ImageFileHeader.h"

#include <velquari/Core/OutputFile.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velquari::detail::ImageFileRecords
{
	/// A record: this magic, its XML's length (uint32), the XML; what follows starts at the next
	/// multiple of the alignment.
	inline constexpr const char* setMagic = "QXFs";
	inline constexpr const char* imageMagic = "QXFr";
	constexpr std::uint64_t recordHeaderSize = 8;

	struct Entry
	{
		ImageFileHeader::ImageFields fields;
		/// Where its samples are, counted from the end of the room kept.
		std::uint64_t offset = 0;
		/// Its components among the plan's.
		std::size_t components = 0;
	};

	struct Plan
	{
		/// The root's XML with the set's own fields, as `Properties::toXml` prints it.
		std::string rootXml;
		std::vector<Entry> entries;
		/// Each distinct "components" block, held by a block of its own.
		std::vector<Properties> components;
		/// Read from a file whose header was complete.
		bool finished = false;

		/// The header's XML with the images' offsets counted from `dataStart` (the samples lying
		/// `room` bytes into the file, plus their offset), in pieces: the bytes `writeImageSet`
		/// makes of the same header.
		template <typename Piece>
		void header(std::uint64_t room, std::uint64_t dataStart, const Piece& piece) const;
		std::uint64_t headerLength(std::uint64_t room, std::uint64_t dataStart) const
		{
			std::uint64_t length = 0;
			header(room, dataStart, [&](std::string_view text) { length += text.size(); });
			return length;
		}
	};

	/// The block of an image with `fields` at `offset` as the header holds it (one level below
	/// the root, indented as there), without its components.
	std::string imageBlockXml(const ImageFileHeader::ImageFields& fields, std::uint64_t offset);
	/// The "components" block held by `holder`, as the header holds it inside an image's block.
	std::string componentsXml(const Properties& holder);
	/// The record's XML of `entry` (its components held by `holder`).
	std::string recordXml(const Entry& entry, const Properties& holder);
	/// A record's bytes.
	std::string record(const char* magic, const std::string& xml);

	/// The plan of the unfinished recording in `file` (the room it kept in `room`), from its
	/// records: every image whose record and samples are whole, up to the first that is not.
	/// A finished file gives a plan marked `finished`. Throws std::runtime_error when the file
	/// is no recording or holds no image.
	Plan readPlan(OutputFile& file, std::uint64_t& room);

	template <typename Piece>
	void Plan::header(std::uint64_t room, std::uint64_t dataStart, const Piece& piece) const
	{
		const std::size_t close = rootXml.rfind("</properties>");
		piece(std::string_view(rootXml).substr(0, close));
		std::vector<std::string> xml;
		for (const Properties& holder : components)
			xml.push_back(componentsXml(holder));
		for (const Entry& entry : entries)
		{
			std::string block = imageBlockXml(entry.fields, room + entry.offset - dataStart);
			// Before the block's closing line.
			block.insert(block.rfind('\n', block.size() - 2) + 1, xml[entry.components]);
			piece(block);
		}
		piece(std::string_view(rootXml).substr(close));
	}
}
