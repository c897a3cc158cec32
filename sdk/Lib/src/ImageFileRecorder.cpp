// Recording an image file image by image: [prefix, header | room left | samples of each image].
// The samples are written where they will stay, after room kept for the header; the header is
// written last, in the pieces of its XML, and the readers' rule that images may lie anywhere in
// the data section in order lets the room it does not fill stay a hole.
#include "ImageFileHeader.h"

#include <velquari/Lib/ImageFileRecorder.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Velquari
{
	namespace H = detail::ImageFileHeader;

	namespace
	{
		/// Room for the set's own fields and components, beyond that of the images.
		constexpr std::uint64_t kHeaderBase = 64 * 1024;
		/// The room is kept in whole pages.
		constexpr std::uint64_t kPage = 4096;
		/// Pieces in which samples are moved and the header is written.
		constexpr std::size_t kChunk = 8 << 20;
		constexpr std::uint64_t kMaxHeader = std::numeric_limits<std::uint32_t>::max();

		/// Failures that dropping images can mend: the disk, a quota or a size limit ran out.
		bool outOfRoom(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

		std::uint64_t roundUp(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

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
	}

	struct ImageFileRecorder::Recording
	{
		struct Entry
		{
			H::ImageFields fields;
			/// Where its samples are, counted from the end of the room kept.
			std::uint64_t offset = 0;
			/// Its components among `components`.
			std::size_t components = 0;
		};

		std::uint64_t expectedImages = 1;
		/// Bytes at the start kept for the header; decided at the first image.
		std::uint64_t reserved = 0;
		/// Where the next image's samples go, and the end of those written, counted likewise.
		std::uint64_t nextOffset = 0;
		std::uint64_t dataEnd = 0;
		std::string folder;
		std::vector<Entry> entries;
		/// Each distinct "components" block, held by a block of its own.
		std::vector<Properties> components;

		std::size_t componentsOf(const SharedImage& image)
		{
			Properties holder(H::blockImage);
			H::addComponents(image.components(), holder);
			return H::distinctIndex(components, std::move(holder));
		}

		/// The header's XML with the images' offsets counted from `dataStart`, in pieces: the
		/// bytes `writeImageSet` makes of the same header.
		template <typename Piece>
		void header(const SharedImageSet& fields, std::uint64_t dataStart, const Piece& piece) const
		{
			const std::string root = H::headerRoot(fields).toXml();
			const std::size_t close = root.rfind("</properties>");
			piece(std::string_view(root).substr(0, close));
			std::vector<std::string> componentsXml;
			for (const Properties& holder : components)
				componentsXml.push_back(nestedXml(*holder.subProperties(H::blockComponents), 2));
			for (const Entry& entry : entries)
			{
				Properties holder(H::rootName);
				std::string xml = nestedXml(*H::addImageFields(holder, entry.fields, reserved + entry.offset - dataStart), 1);
				// Before the block's closing line.
				xml.insert(xml.rfind('\n', xml.size() - 2) + 1, componentsXml[entry.components]);
				piece(xml);
			}
			piece(std::string_view(root).substr(close));
		}

		std::uint64_t headerLength(const SharedImageSet& fields, std::uint64_t dataStart) const
		{
			std::uint64_t length = 0;
			header(fields, dataStart, [&](std::string_view text) { length += text.size(); });
			return length;
		}
	};

	ImageFileRecorder::ImageFileRecorder() = default;
	ImageFileRecorder::~ImageFileRecorder() = default;

	std::uint64_t ImageFileRecorder::images() const
	{
		return m_recording ? m_recording->entries.size() : m_finishedImages;
	}

	bool ImageFileRecorder::fail(std::string* error, const std::string& message)
	{
		abandon();
		if (error)
			*error = message;
		return false;
	}

	bool ImageFileRecorder::dropAfterFailure()
	{
		abandon();
		return false;
	}

	bool ImageFileRecorder::stopAfterFailure()
	{
		const Recording& r = *m_recording;
		m_stoppedEarly = true;
		// What the failed write left goes, so that the disk has room for the header.
		const std::uint64_t end = r.entries.empty() ? 0 : r.entries.back().offset + r.entries.back().fields.length;
		if (!m_file.resize(r.entries.empty() ? H::prefixSize : r.reserved + end))
			abandon();
		return false;
	}

	bool ImageFileRecorder::dropLatestImage()
	{
		Recording& r = *m_recording;
		if (r.entries.empty())
			return false;
		r.entries.pop_back();
		r.dataEnd = r.entries.empty() ? 0 : r.entries.back().offset + r.entries.back().fields.length;
		r.nextOffset = H::alignUp(r.dataEnd);
		return !r.entries.empty() && m_file.resize(r.reserved + r.dataEnd);
	}

	bool ImageFileRecorder::open(const std::string& path, std::uint64_t expectedImages, std::string* error)
	{
		abandon();
		if (!m_file.open(path, error))
			return false;
		if (!m_file.seekable())
			return fail(error, "a recording is written as it comes and needs a regular file or a new path");
		char prefix[H::prefixSize] = {};
		std::copy_n(ImageFile::unfinishedMagic, 4, prefix);
		if (!m_file.writeAt(prefix, sizeof prefix, 0, error))
			return dropAfterFailure();
		m_open = true;
		m_stoppedEarly = false;
		m_finishedImages = 0;
		m_recording = std::make_unique<Recording>();
		m_recording->expectedImages = std::max<std::uint64_t>(expectedImages, 1);
		m_recording->folder = std::filesystem::path(m_file.target().path).parent_path().string();
		return true;
	}

	bool ImageFileRecorder::append(const SharedImage& image, double timestamp, std::string* error)
	{
		if (!m_open)
			return fail(error, "the recording is not open");
		if (m_stoppedEarly)
		{
			if (error)
				*error = "the recording took no more images after a failed write";
			return false;
		}
		Recording& r = *m_recording;
		const MemImage& mem = image.mem();
		try
		{
			r.entries.push_back({H::imageFields(image, timestamp), r.nextOffset, r.componentsOf(image)});
		}
		catch (const std::exception& e)
		{
			if (error)
				*error = e.what();
			return stopAfterFailure();
		}
		if (r.entries.size() == 1)
		{
			// No more images than the disk holds; a quarter more room per image for blocks that
			// come out longer (larger offsets, other components).
			std::error_code code;
			const std::filesystem::space_info space =
			    std::filesystem::space(r.folder.empty() ? "." : r.folder, code);
			std::uint64_t images = r.expectedImages;
			if (!code && mem.byteSize() > 0)
				images = std::min<std::uint64_t>(images, space.available / mem.byteSize() + 1);
			Properties holder(H::rootName);
			H::addImageFields(holder, r.entries[0].fields, 0);
			const std::uint64_t perImage = holder.toXml().size() + r.components[0].toXml().size();
			const std::uint64_t wanted = kHeaderBase + perImage * images / 4 * 5;
			r.reserved = roundUp(H::prefixSize + std::min(wanted, kMaxHeader - kPage), kPage);
		}
		if (!m_file.writeAt(mem.data(), mem.byteSize(), r.reserved + r.nextOffset, error))
		{
			r.entries.pop_back();
			return stopAfterFailure();
		}
		r.dataEnd = r.nextOffset + mem.byteSize();
		r.nextOffset = H::alignUp(r.dataEnd);
		return true;
	}

	bool ImageFileRecorder::moveSamples(std::uint64_t dataStart, std::string* error, bool& moved)
	{
		const Recording& r = *m_recording;
		std::vector<char> buffer(std::size_t(std::min<std::uint64_t>(kChunk, r.dataEnd)));
		const bool back = dataStart > r.reserved;
		// Moving back, the last piece first, and forth the first: no piece lands on samples not
		// yet moved.
		for (std::uint64_t done = 0; done < r.dataEnd;)
		{
			const std::size_t size = std::size_t(std::min<std::uint64_t>(buffer.size(), r.dataEnd - done));
			const std::uint64_t at = back ? r.dataEnd - done - size : done;
			if (!m_file.readAt(buffer.data(), size, r.reserved + at, error))
				return false;
			// Even a write that fails may have changed samples not yet moved.
			moved = true;
			if (!m_file.writeAt(buffer.data(), size, dataStart + at, error))
				return false;
			done += size;
		}
		return m_file.resize(dataStart + r.dataEnd, error);
	}

	bool ImageFileRecorder::finish(const SharedImageSet& fields, std::string* error)
	{
		return finish(fields, false, error);
	}

	bool ImageFileRecorder::finishCompact(const SharedImageSet& fields, std::string* error)
	{
		return finish(fields, true, error);
	}

	bool ImageFileRecorder::finish(const SharedImageSet& fields, bool compact, std::string* error)
	{
		if (!m_open)
			return fail(error, "the recording is not open");
		for (;;)
		{
			bool moved = false;
			if (writeHeader(fields, compact, error, moved))
				break;
			// Without room for the header, the latest images make room, unless samples were
			// moved (their old places may be overwritten) or the reason is another.
			if (!m_open || moved || !outOfRoom(m_file.lastErrorCode()) || !dropLatestImage())
				return dropAfterFailure();
		}
		if (!m_file.commit(error))
			return dropAfterFailure();
		m_finishedImages = m_recording->entries.size();
		m_open = false;
		m_recording.reset();
		return true;
	}

	bool ImageFileRecorder::writeHeader(const SharedImageSet& fields, bool compact, std::string* error, bool& moved)
	{
		const Recording& r = *m_recording;
		std::uint64_t dataStart = 0;
		std::uint64_t length = 0;
		// Where the header's offsets count from: the end of the room kept, unless the samples
		// stay where they are behind a shorter header (they then count from its end).
		std::uint64_t offsetsFrom = r.reserved;
		try
		{
			// With offsets counted from the room's end the header is at its shortest; counted
			// from its own end, some grow longer: once more with those, then spaces up to the
			// samples.
			const std::uint64_t shortest = r.headerLength(fields, r.reserved);
			const std::uint64_t start = H::alignUp(H::prefixSize + shortest);
			if (!compact && start <= r.reserved)
			{
				dataStart = H::alignUp(H::prefixSize + r.headerLength(fields, start));
				offsetsFrom = dataStart;
				length = dataStart - H::prefixSize;
			}
			if (compact || start > r.reserved || dataStart > r.reserved)
			{
				// The samples move to right after the header (unless they are there).
				dataStart = start;
				offsetsFrom = r.reserved;
				length = shortest;
				if (dataStart != r.reserved && !moveSamples(dataStart, error, moved))
					return false;
			}
		}
		catch (const std::exception& e)
		{
			return fail(error, e.what());
		}
		if (length > kMaxHeader)
			return fail(error, fmt::format("header of {} bytes exceeds the 4 GiB limit", length));
		const std::uint32_t length32 = std::uint32_t(length);
		// The magic last: until the header is complete, the file is an unfinished recording.
		if (!m_file.writeAt(&length32, 4, 4, error))
			return false;

		std::string buffer;
		std::uint64_t at = H::prefixSize;
		bool ok = true;
		const auto flush = [&] {
			ok = ok && m_file.writeAt(buffer.data(), buffer.size(), at, error);
			at += buffer.size();
			buffer.clear();
		};
		r.header(fields, offsetsFrom, [&](std::string_view text) {
			buffer.append(text);
			if (buffer.size() >= kChunk)
				flush();
		});
		// White space after the XML's root element, up to the length given; zeros up to the
		// samples (where samples may have been before they moved).
		buffer.append(std::size_t(H::prefixSize + length - at - buffer.size()), ' ');
		buffer.append(std::size_t(dataStart - H::prefixSize - length), '\0');
		flush();
		return ok && m_file.writeAt(ImageFile::magic, 4, 0, error);
	}

	void ImageFileRecorder::abandon()
	{
		m_file.abandon();
		m_open = false;
		m_recording.reset();
	}
}
