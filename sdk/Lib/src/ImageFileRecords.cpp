#include "ImageFileRecords.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Velquari::detail::ImageFileRecords
{
	namespace H = ImageFileHeader;

	namespace
	{
		/// Longest record read back: far beyond any image's block.
		constexpr std::uint32_t kMaxRecord = 64 << 20;

		/// The XML of `block` as the writer prints it as a block `depth` levels below the root
		/// (indented as there), without the document around it.
		std::string nestedXml(const Properties& block, int depth)
		{
			Properties outer("outer");
			Properties* parent = &outer;
			for (int level = 1; level < depth; ++level)
				parent = parent->addSubProperties("outer");
			parent->addSubProperties(block.name(), block)->setName(block.name());
			const std::string xml = outer.toXml();
			// The declaration and the `depth` opening lines before it, the closing lines after it.
			std::size_t begin = 0;
			for (int line = 0; line <= depth; ++line)
				begin = xml.find('\n', begin) + 1;
			std::size_t end = xml.size();
			for (int line = 0; line < depth; ++line)
				end = xml.rfind('\n', end - 2) + 1;
			return xml.substr(begin, end - begin);
		}

		template <class T>
		T field(const Properties& block, const std::string& key, T value)
		{
			if (block.contains(key) && !block.param(key, value))
				throw std::runtime_error(fmt::format("invalid \"{}\"", key));
			return value;
		}

		template <class T>
		T requiredField(const Properties& block, const std::string& key)
		{
			T value{};
			if (!block.param(key, value))
				throw std::runtime_error(fmt::format("missing or invalid \"{}\"", key));
			return value;
		}

		/// The fields of an image's record, by the rules a reader applies to the header's block.
		H::ImageFields parseFields(const Properties& block)
		{
			H::ImageFields fields;
			ImageDescriptor& d = fields.descriptor;
			d.pixelType = requiredField<int>(block, H::keyPixelType);
			d.width = requiredField<int>(block, H::keyWidth);
			d.height = requiredField<int>(block, H::keyHeight);
			d.channels = field<int>(block, H::keyChannels, 1);
			d.slices = field<int>(block, H::keySlices, 1);
			d.spacing = field<Eigen::Vector3d>(block, H::keySpacing, Eigen::Vector3d::Ones());
			d.shift = field<double>(block, H::keyShift, 0.0);
			d.scale = field<double>(block, H::keyScale, 1.0);
			fields.modality = field<int>(block, H::keyModality, 0);
			fields.timestamp = field<double>(block, H::keyTimestamp, 0.0);
			if (block.contains(H::keyMaskedValue))
				fields.maskedValue = requiredField<double>(block, H::keyMaskedValue);
			if (const std::string refusal = H::descriptorRefusal(d); !refusal.empty())
				throw std::runtime_error(refusal);
			std::uint64_t length = 0;
			if (!H::checkedByteSize(d, length))
				throw std::runtime_error("invalid shape");
			fields.length = length;
			return fields;
		}

		/// The set's record as the header's root: XML whose blocks are the set's own; the images
		/// come from their records only.
		std::string setXml(const std::string& record)
		{
			std::string xmlError;
			const std::unique_ptr<Properties> root = Properties::fromXml(record, &xmlError);
			if (!root)
				throw std::runtime_error(fmt::format("the record of the set is damaged: {}", xmlError));
			for (const Properties* block : root->subPropertiesList())
				if (block->name() == H::blockImage)
					throw std::runtime_error("the record of the set is damaged: it holds an image block");
			std::string xml = root->toXml();
			// The images' blocks go before the root's end tag, which an empty root has none of.
			if (xml.rfind("</properties>") == std::string::npos)
				throw std::runtime_error("the record of the set is damaged: it holds none of the set's fields");
			return xml;
		}

		/// The record at `at`, or nothing where none is whole.
		std::optional<std::string> readRecord(OutputFile& file, std::uint64_t at, std::uint64_t fileSize, const char* magic)
		{
			char head[recordHeaderSize];
			if (at > fileSize || fileSize - at < sizeof head || !file.readAt(head, sizeof head, at))
				return std::nullopt;
			std::uint32_t length = 0;
			std::memcpy(&length, head + 4, 4);
			if (std::memcmp(head, magic, 4) != 0 || length > kMaxRecord || fileSize - at - sizeof head < length)
				return std::nullopt;
			std::string xml(length, '\0');
			if (!file.readAt(xml.data(), length, at + sizeof head))
				return std::nullopt;
			return xml;
		}
	}

	std::string imageBlockXml(const H::ImageFields& fields, std::uint64_t offset)
	{
		Properties holder(H::rootName);
		return nestedXml(*H::addImageFields(holder, fields, offset), 1);
	}

	std::string componentsXml(const Properties& holder) { return nestedXml(*holder.subProperties(H::blockComponents), 2); }

	std::string recordXml(const Entry& entry, const Properties& holder)
	{
		// Its offset is where the record ends: 0 here.
		Properties root(H::rootName);
		Properties* block = H::addImageFields(root, entry.fields, 0);
		block->addSubProperties(H::blockComponents, *holder.subProperties(H::blockComponents));
		return root.toXml();
	}

	std::string record(const char* magic, const std::string& xml)
	{
		if (xml.size() > kMaxRecord)
			throw std::runtime_error(fmt::format("a record of {} bytes is too long", xml.size()));
		const std::uint32_t length = std::uint32_t(xml.size());
		std::string bytes(magic, 4);
		bytes.append(reinterpret_cast<const char*>(&length), 4);
		return bytes + xml;
	}

	Plan readPlan(OutputFile& file, std::uint64_t& room)
	{
		Plan plan;
		char prefix[H::prefixSize];
		std::uint64_t fileSize = 0;
		if (!file.size(fileSize) || fileSize < sizeof prefix || !file.readAt(prefix, sizeof prefix, 0))
			throw std::runtime_error("it is no recording: too short");
		if (std::memcmp(prefix, ImageFile::magic, 4) == 0)
		{
			plan.finished = true;
			return plan;
		}
		if (std::memcmp(prefix, ImageFile::unfinishedMagic, 4) != 0)
			throw std::runtime_error("it is no unfinished recording: wrong magic");
		std::uint32_t room32 = 0;
		std::memcpy(&room32, prefix + 4, 4);
		room = room32;
		if (room == 0)
			throw std::runtime_error("it holds no record of its images (it was not written to be finished later)");
		const std::optional<std::string> set = readRecord(file, room, fileSize, setMagic);
		if (!set)
			throw std::runtime_error("it holds no frame: it ended before its first was written");
		plan.rootXml = setXml(*set);
		std::uint64_t at = H::alignUp(recordHeaderSize + set->size());
		for (;;)
		{
			const std::optional<std::string> xml = readRecord(file, room + at, fileSize, imageMagic);
			if (!xml)
				break;
			std::unique_ptr<Properties> root = Properties::fromXml(*xml);
			const Properties* block = root ? root->subProperties(H::blockImage) : nullptr;
			if (!block)
				break;
			// A whole record holds what the recorder wrote: one a reader would refuse is damage, which
			// is not made part of a finished file.
			Entry entry;
			try
			{
				entry.fields = parseFields(*block);
			}
			catch (const std::exception& e)
			{
				throw std::runtime_error(fmt::format("image {}: {}", plan.entries.size(), e.what()));
			}
			entry.offset = H::alignUp(at + recordHeaderSize + xml->size());
			// Samples cut short: the process ended while they were written. An image without
			// samples is whole with its record.
			if (entry.fields.length > 0 &&
			    (fileSize - room < entry.offset || fileSize - room - entry.offset < entry.fields.length))
				break;
			Properties holder(H::blockImage);
			if (const Properties* components = block->subProperties(H::blockComponents))
				holder.addSubProperties(H::blockComponents, *components);
			else
				holder.addSubProperties(H::blockComponents);
			entry.components = H::distinctIndex(plan.components, std::move(holder));
			plan.entries.push_back(entry);
			at = H::alignUp(entry.offset + entry.fields.length);
		}
		if (plan.entries.empty())
			throw std::runtime_error("it holds no frame: it ended before its first was written");
		return plan;
	}
}
