// Recording an image file image by image: [prefix, header | room left | samples of each image].
// The samples are written where they will stay, after room kept for the header; the header is
// written last, in the pieces of its XML, and the readers' rule that images may lie anywhere in
// the data section in order lets the room it does not fill stay a hole.
//
// A resumable recording also writes, before each image's samples, a record of what the header
// will say of it (and, before the first, of the set): the gaps between images, which readers
// pass over, hold them. Whatever ends the process, the file can still be finished from them.
#include "ImageFileHeader.h"
#include "ImageFileRecords.h"

#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/ImageFileRecorder.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace Velquari
{
	namespace H = detail::ImageFileHeader;
	namespace R = detail::ImageFileRecords;

	namespace
	{
		/// Room for the set's own fields and components, beyond that of the images.
		constexpr std::uint64_t kHeaderBase = 64 * 1024;
		/// The room is kept in whole pages.
		constexpr std::uint64_t kPage = 4096;
		/// Pieces in which the header's room is kept before `recover` writes there.
		constexpr std::size_t kSavedPiece = 64 << 10;
		/// Pieces in which samples are moved and the header is written.
		constexpr std::size_t kChunk = 8 << 20;
		constexpr std::uint64_t kMaxHeader = std::numeric_limits<std::uint32_t>::max();
		/// A resumable recording's room at most: the header of some 200,000 frames of channel
		/// data, whose samples take more than most disks hold.
		constexpr std::uint64_t kMaxResumableRoom = 1 << 30;
		/// The disk blocks of the header's room are taken ahead in steps of this many bytes.
		constexpr std::uint64_t kAllocationStep = 1 << 20;

		/// Failures that dropping images can mend: the disk, a quota or a size limit ran out.
		bool outOfRoom(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

		std::uint64_t roundUp(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

		std::size_t decimalDigits(std::uint64_t value)
		{
			std::size_t digits = 1;
			for (; value >= 10; value /= 10)
				++digits;
			return digits;
		}
	}

	struct ImageFileRecorder::Recording
	{
		using Entry = R::Entry;

		std::uint64_t expectedImages = 1;
		/// Bytes at the start kept for the header; decided at the first image.
		std::uint64_t reserved = 0;
		/// Where the next image's samples (or record) go, and the end of the samples written,
		/// counted likewise.
		std::uint64_t nextOffset = 0;
		std::uint64_t dataEnd = 0;
		/// The end of the data section: past `dataEnd` when the last images have no samples.
		std::uint64_t sectionEnd = 0;
		std::string folder;
		R::Plan plan;
		/// Records before the samples; the header's room sized for every image the disk holds.
		bool resumable = false;
		/// The longest the header can come out (its images' offsets with as many digits as any
		/// place in the file has), and the bytes of the room given disk blocks so far.
		std::uint64_t headerBound = 0;
		std::uint64_t allocated = 0;
		bool canAllocate = true;
		/// The XML length of each distinct components block, as the header holds it.
		std::vector<std::uint64_t> componentsLength;

		std::vector<Entry>& entries() { return plan.entries; }
		const std::vector<Entry>& entries() const { return plan.entries; }

		std::size_t componentsOf(const SharedImage& image)
		{
			Properties holder(H::blockImage);
			H::addComponents(image.components(), holder);
			const std::size_t index = H::distinctIndex(plan.components, std::move(holder));
			if (index == componentsLength.size())
				componentsLength.push_back(R::componentsXml(plan.components[index]).size());
			return index;
		}
	};

	ImageFileRecorder::ImageFileRecorder() = default;
	ImageFileRecorder::~ImageFileRecorder() = default;

	std::uint64_t ImageFileRecorder::images() const
	{
		return m_recording ? m_recording->entries().size() : m_finishedImages;
	}

	bool ImageFileRecorder::fail(std::string* error, const std::string& message)
	{
		if (error)
			*error = message;
		return dropAfterFailure();
	}

	bool ImageFileRecorder::dropAfterFailure()
	{
		// What is resumable stays, to be finished later.
		if (m_recording && m_recording->resumable && !m_recording->entries().empty())
		{
			m_keptPartial = m_file.temporary();
			m_keptImages = m_recording->entries().size();
			m_file.keep();
			m_open = false;
			m_recording.reset();
			return false;
		}
		abandon();
		return false;
	}

	bool ImageFileRecorder::stopAfterFailure()
	{
		const Recording& r = *m_recording;
		m_stoppedEarly = true;
		// What the failed write left goes, so that the disk has room for the header.
		if (!m_file.resize(r.entries().empty() ? H::prefixSize : r.reserved + r.sectionEnd))
			dropAfterFailure();
		return false;
	}

	bool ImageFileRecorder::dropLatestImage()
	{
		Recording& r = *m_recording;
		if (r.entries().empty())
			return false;
		r.entries().pop_back();
		r.dataEnd = 0;
		for (const Recording::Entry& entry : r.entries())
			if (entry.fields.length > 0)
				r.dataEnd = entry.offset + entry.fields.length;
		r.sectionEnd = r.entries().empty() ? 0 : r.entries().back().offset + r.entries().back().fields.length;
		r.nextOffset = H::alignUp(r.sectionEnd);
		return !r.entries().empty() && m_file.resize(r.reserved + r.dataEnd);
	}

	bool ImageFileRecorder::open(const std::string& path, std::uint64_t expectedImages, std::string* error)
	{
		abandon();
		OutputTarget target;
		return resolveOutputTarget(path, target, error) && open(target, expectedImages, error);
	}

	bool ImageFileRecorder::open(const OutputTarget& target, std::uint64_t expectedImages, std::string* error)
	{
		abandon();
		if (!m_file.open(target, error))
			return false;
		if (!m_file.seekable())
		{
			abandon();
			if (error)
				*error = "a recording is written as it comes and needs a regular file or a new path";
			return false;
		}
		// Others see that it is being written: `recover` leaves it alone.
		if (!m_file.lock(error))
		{
			abandon();
			return false;
		}
		char prefix[H::prefixSize] = {};
		std::copy_n(ImageFile::unfinishedMagic, 4, prefix);
		if (!m_file.writeAt(prefix, sizeof prefix, 0, error))
		{
			abandon();
			return false;
		}
		m_open = true;
		m_stoppedEarly = false;
		m_finishedImages = 0;
		m_keptPartial.clear();
		m_keptImages = 0;
		m_recording = std::make_unique<Recording>();
		m_recording->expectedImages = std::max<std::uint64_t>(expectedImages, 1);
		m_recording->folder = std::filesystem::path(m_file.target().path).parent_path().string();
		return true;
	}

	bool ImageFileRecorder::openResumable(const std::string& path, const SharedImageSet& fields, std::string* error)
	{
		abandon();
		OutputTarget target;
		return resolveOutputTarget(path, target, error) && openResumable(target, fields, error);
	}

	bool ImageFileRecorder::openResumable(const OutputTarget& target, const SharedImageSet& fields, std::string* error)
	{
		if (!open(target, 1, error))
			return false;
		try
		{
			m_recording->plan.rootXml = H::headerRoot(fields).toXml();
		}
		catch (const std::exception& e)
		{
			abandon();
			if (error)
				*error = e.what();
			return false;
		}
		m_recording->resumable = true;
		return true;
	}

	void ImageFileRecorder::keepRoom(const SharedImage& first)
	{
		Recording& r = *m_recording;
		const std::uint64_t bytes = first.mem().byteSize();
		// A quarter more room per image for blocks that come out longer (larger offsets, other
		// components).
		const Recording::Entry& entry = r.entries()[0];
		const std::uint64_t perImage = R::imageBlockXml(entry.fields, 0).size() + r.componentsLength[entry.components];
		std::error_code code;
		const std::filesystem::space_info space = std::filesystem::space(r.folder.empty() ? "." : r.folder, code);
		std::uint64_t images = r.expectedImages;
		if (r.resumable)
		{
			// As many images as the disk (and the process's limit on file sizes) can take, so that
			// the header never outgrows its room: the room not used stays a hole, which takes no disk.
			std::uint64_t room = code ? std::numeric_limits<std::uint64_t>::max() : space.available;
			rlimit limit{};
			if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
				room = std::min<std::uint64_t>(room, limit.rlim_cur);
			// Each image takes its samples, its record and its share of the header.
			const std::uint64_t each = H::alignUp(bytes) + H::alignUp(R::recordHeaderSize + perImage) + perImage * 5 / 4;
			const std::uint64_t base = kHeaderBase + r.plan.rootXml.size();
			images = room > base ? (room - base) / each + 1 : 1;
		}
		else if (!code && bytes > 0)
			images = std::min<std::uint64_t>(images, space.available / bytes + 1);
		const std::uint64_t wanted = kHeaderBase + r.plan.rootXml.size() +
		                             std::min<std::uint64_t>(perImage * 5 / 4, kMaxHeader) * std::min<std::uint64_t>(images, kMaxHeader);
		// Its size stands in the prefix's 32 bits until the header is written.
		r.reserved = roundUp(H::prefixSize + std::min(wanted, (r.resumable ? kMaxResumableRoom : kMaxHeader) - 2 * kPage), kPage);
	}

	bool ImageFileRecorder::writeRecord(const char* magic, const std::string& xml, std::string* error)
	{
		Recording& r = *m_recording;
		const std::string record = R::record(magic, xml);
		if (!m_file.writeAt(record.data(), record.size(), r.reserved + r.nextOffset, error))
			return false;
		r.nextOffset = H::alignUp(r.nextOffset + record.size());
		return true;
	}

	bool ImageFileRecorder::append(const SharedImage& image, double timestamp, std::string* error)
	{
		if (!m_open)
		{
			if (error)
				*error = "the recording is not open";
			return false;
		}
		if (m_stoppedEarly)
		{
			if (error)
				*error = "the recording took no more images after a failed write";
			return false;
		}
		Recording& r = *m_recording;
		const MemImage& mem = image.mem();
		const std::uint64_t before = r.nextOffset;
		const auto undo = [&] {
			r.entries().pop_back();
			r.nextOffset = before;
			return stopAfterFailure();
		};
		try
		{
			r.entries().push_back({H::imageFields(image, timestamp), 0, r.componentsOf(image)});
		}
		catch (const std::exception& e)
		{
			if (error)
				*error = e.what();
			return stopAfterFailure();
		}
		const bool first = r.entries().size() == 1;
		if (first)
		{
			keepRoom(image);
			// The room's size stands where the header's length will.
			const std::uint32_t room = std::uint32_t(r.reserved);
			if (r.resumable && (!m_file.writeAt(&room, 4, 4, error) || !writeRecord(R::setMagic, r.plan.rootXml, error)))
				return undo();
		}
		Recording::Entry& entry = r.entries().back();
		if (r.resumable)
		{
			// The samples follow their record.
			std::string xml;
			try
			{
				xml = R::recordXml(entry, r.plan.components[entry.components]);
				if (!roomFor(entry, H::alignUp(r.nextOffset + R::recordHeaderSize + xml.size()), error))
					return undo();
			}
			catch (const std::exception& e)
			{
				if (error)
					*error = e.what();
				return undo();
			}
			if (!writeRecord(R::imageMagic, xml, error))
				return undo();
		}
		entry.offset = r.nextOffset;
		if (!m_file.writeAt(mem.data(), mem.byteSize(), r.reserved + entry.offset, error))
			return undo();
		// Written to disk as the recording goes, its finish has only the last image to flush.
		if (r.resumable)
			m_file.startWriteback(r.reserved + before, entry.offset + mem.byteSize() - before);
		if (mem.byteSize() > 0)
			r.dataEnd = entry.offset + mem.byteSize();
		r.sectionEnd = entry.offset + mem.byteSize();
		r.nextOffset = H::alignUp(r.sectionEnd);
		// From the first image on, the file is worth keeping whatever ends the recorder.
		if (r.resumable)
			m_file.keepOnFailure();
		return true;
	}

	bool ImageFileRecorder::roomFor(const Recording::Entry& entry, std::uint64_t offset, std::string* error)
	{
		Recording& r = *m_recording;
		// Offsets counted from the header's own end are at most the place in the file.
		const std::uint64_t imageBound = R::imageBlockXml(entry.fields, 0).size() - 1 +
		                                 decimalDigits(r.reserved + offset) + r.componentsLength[entry.components];
		const std::uint64_t bound = r.headerBound + imageBound;
		const std::uint64_t needed = H::prefixSize + kHeaderBase + r.plan.rootXml.size() + bound;
		if (needed > r.reserved)
		{
			if (error)
				*error = fmt::format("the room kept for the header ({} bytes) is full", r.reserved);
			return false;
		}
		// The header's disk blocks are taken now: finishing never needs room the disk may not have.
		if (r.canAllocate && needed > r.allocated)
		{
			const std::uint64_t upTo = std::min(roundUp(needed, kAllocationStep), r.reserved);
			if (!m_file.allocate(kPage, upTo - kPage, error))
			{
				if (m_file.lastErrorCode() != EOPNOTSUPP && m_file.lastErrorCode() != ENOSYS)
					return false;
				r.canAllocate = false;
			}
			r.allocated = upTo;
		}
		r.headerBound = bound;
		return true;
	}

	bool ImageFileRecorder::moveSamples(std::uint64_t dataStart, std::string* error, bool& moved)
	{
		const Recording& r = *m_recording;
		std::vector<char> buffer(std::size_t(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(r.dataEnd, 1))));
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
		// Cut after the samples, then out to the data section's end in zeros (images without
		// samples at the end lie there).
		return m_file.resize(dataStart + r.dataEnd, error) && m_file.resize(dataStart + r.sectionEnd, error);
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
		try
		{
			m_recording->plan.rootXml = H::headerRoot(fields).toXml();
		}
		catch (const std::exception& e)
		{
			return fail(error, e.what());
		}
		return finishPlan(compact, error);
	}

	bool ImageFileRecorder::finishPlan(bool compact, std::string* error)
	{
		for (;;)
		{
			bool moved = false;
			if (writeHeader(compact, error, moved))
				break;
			// Without room for the header, the latest images make room, unless samples were
			// moved (their old places may be overwritten), the reason is another, or the
			// recording can be finished later as it is.
			if (!m_open || m_recording->resumable || moved || !outOfRoom(m_file.lastErrorCode()) || !dropLatestImage())
				return dropAfterFailure();
		}
		return commitFinished(error);
	}

	bool ImageFileRecorder::commitFinished(std::string* error)
	{
		if (!m_file.commit(error))
			return dropAfterFailure();
		m_finishedImages = m_recording->entries().size();
		m_open = false;
		m_recording.reset();
		return true;
	}

	bool ImageFileRecorder::writeHeader(bool compact, std::string* error, bool& moved)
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
			const std::uint64_t shortest = r.plan.headerLength(r.reserved, r.reserved);
			const std::uint64_t start = H::alignUp(H::prefixSize + shortest);
			if (!compact && start <= r.reserved)
			{
				dataStart = H::alignUp(H::prefixSize + r.plan.headerLength(r.reserved, start));
				offsetsFrom = dataStart;
				length = dataStart - H::prefixSize;
			}
			if (compact || start > r.reserved || dataStart > r.reserved)
			{
				// A resumable recording never moves its samples: its records would go.
				if (r.resumable && !r.entries().empty())
					return fail(error, fmt::format("the header needs {} bytes, more than the {} kept for it", shortest, r.reserved));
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
		std::string buffer;
		std::uint64_t at = H::prefixSize;
		bool ok = true;
		const auto flush = [&] {
			ok = ok && m_file.writeAt(buffer.data(), buffer.size(), at, error);
			at += buffer.size();
			buffer.clear();
		};
		r.plan.header(r.reserved, offsetsFrom, [&](std::string_view text) {
			buffer.append(text);
			if (buffer.size() >= kChunk)
				flush();
		});
		// White space after the XML's root element, up to the length given; zeros up to the
		// samples (where samples may have been before they moved).
		buffer.append(std::size_t(H::prefixSize + length - at - buffer.size()), ' ');
		buffer.append(std::size_t(dataStart - H::prefixSize - length), '\0');
		flush();
		// The prefix last, in one write: until the header is complete, the file is an unfinished
		// recording whose prefix gives the room, where its records begin.
		char prefix[H::prefixSize];
		std::memcpy(prefix, ImageFile::magic, 4);
		std::memcpy(prefix + 4, &length32, 4);
		return ok && m_file.writeAt(prefix, sizeof prefix, 0, error);
	}

	bool ImageFileRecorder::recover(const std::string& partial, const std::string& path, std::uint64_t* images,
	                                std::string* error)
	{
		abandon();
		m_keptPartial.clear();
		if (!m_file.resume(partial, error))
			return false;
		auto recording = std::make_unique<Recording>();
		recording->resumable = true;
		try
		{
			std::uint64_t room = 0;
			recording->plan = R::readPlan(m_file, room);
			recording->reserved = room;
		}
		catch (const std::exception& e)
		{
			m_file.abandon();
			if (error)
				*error = e.what();
			return false;
		}
		// A complete file is a recording whose finish ended before its move into place only under
		// the name a recording is written under; any other is someone's image file, not ours to move.
		if (recording->plan.finished && !siblingTarget(partial))
		{
			m_file.abandon();
			if (error)
				*error = finishedFileMessage;
			return false;
		}
		if (!m_file.resumeAt(path, error))
		{
			m_file.abandon();
			return false;
		}
		for (const Recording::Entry& entry : recording->entries())
			if (entry.fields.length > 0)
				recording->dataEnd = entry.offset + entry.fields.length;
		m_recording = std::move(recording);
		m_open = true;
		m_stoppedEarly = false;
		if (m_recording->plan.finished)
		{
			// The header was complete: only the move into place was missing.
			std::string unreadable;
			const std::optional<std::uint64_t> read = readBack(partial, &unreadable);
			if (!read)
			{
				abandon();
				if (error)
					*error = "it is finished but cannot be read: " + unreadable;
				return false;
			}
			m_recording->entries().resize(std::size_t(*read));
		}
		else if (!finishRecovered(error))
			return false;
		if (images)
			*images = m_recording->entries().size();
		return commitFinished(error);
	}

	bool ImageFileRecorder::finishRecovered(std::string* error)
	{
		std::vector<SavedBytes> room;
		if (!saveRoom(room, error))
		{
			abandon();
			return false;
		}
		bool moved = false;
		if (!writeHeader(false, error, moved))
			return dropAfterFailure();
		// Only what a reader takes is put in place; anything else goes back to how it was.
		std::string unreadable;
		const std::optional<std::uint64_t> read = readBack({}, &unreadable);
		if (read && *read == m_recording->entries().size())
			return true;
		if (read)
			unreadable = fmt::format("its finished header holds {} images, not the {} recorded", *read,
			                         m_recording->entries().size());
		std::string restoring;
		if (!restoreRoom(room, &restoring))
			unreadable += "; it could not be put back as it was: " + restoring;
		abandon();
		if (error)
			*error = unreadable;
		return false;
	}

	std::optional<std::uint64_t> ImageFileRecorder::readBack(const std::string& name, std::string* error)
	{
		ImageFileReader reader;
		if (!reader.openDescriptor(m_file.descriptor(), name, error))
			return std::nullopt;
		const auto& entries = m_recording->entries();
		// The images of a finished file come from its header alone.
		if (!m_recording->plan.finished)
			for (int i = 0; i < reader.images() && std::size_t(i) < entries.size(); ++i)
				if (reader.byteSize(i) != entries[std::size_t(i)].fields.length)
				{
					if (error)
						*error = fmt::format("image {}: its finished header gives {} bytes of samples, its record {}", i,
						                     reader.byteSize(i), entries[std::size_t(i)].fields.length);
					return std::nullopt;
				}
		return std::uint64_t(reader.images());
	}

	bool ImageFileRecorder::saveRoom(std::vector<SavedBytes>& saved, std::string* error)
	{
		// The room holds zeros but for the prefix, unless the file was damaged: what is not zero is
		// kept, a piece at a time; holes are passed over.
		const int fd = m_file.descriptor();
		const std::uint64_t end = m_recording->reserved;
		std::string piece;
		for (std::uint64_t at = 0; at < end;)
		{
			// Without SEEK_DATA, all of it is read.
			std::uint64_t dataEnd = end;
			const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
			if (data < 0 && errno == ENXIO)
				break;
			if (data >= 0)
			{
				at = std::uint64_t(data);
				const off_t hole = ::lseek(fd, data, SEEK_HOLE);
				dataEnd = hole >= 0 ? std::min(end, std::uint64_t(hole)) : end;
			}
			for (; at < dataEnd; at += piece.size())
			{
				piece.assign(std::size_t(std::min<std::uint64_t>(kSavedPiece, dataEnd - at)), '\0');
				if (!m_file.readAt(piece.data(), piece.size(), at, error))
					return false;
				if (at == 0 || piece.find_first_not_of('\0') != std::string::npos)
					saved.push_back({at, piece});
			}
		}
		return true;
	}

	bool ImageFileRecorder::restoreRoom(const std::vector<SavedBytes>& saved, std::string* error)
	{
		// The prefix first: from then on the file is the unfinished recording it was.
		if (saved.empty() || saved.front().offset != 0)
		{
			if (error)
				*error = "its prefix was not kept";
			return false;
		}
		const SavedBytes& first = saved.front();
		if (!m_file.writeAt(first.bytes.data(), std::min<std::size_t>(first.bytes.size(), H::prefixSize), 0, error) ||
		    !m_file.clear(H::prefixSize, m_recording->reserved - H::prefixSize, error))
			return false;
		for (const SavedBytes& piece : saved)
			if (!m_file.writeAt(piece.bytes.data(), piece.bytes.size(), piece.offset, error))
				return false;
		return true;
	}

	void ImageFileRecorder::abandon()
	{
		m_file.abandon();
		m_open = false;
		m_recording.reset();
	}
}
