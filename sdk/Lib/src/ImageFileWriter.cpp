// Writing the host's image file: header first (its offsets depend only on the image sizes),
// then the samples of each image at 64-byte aligned offsets.
#include "ImageFileHeader.h"

#include <velquari/Core/OutputFile.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/Mask.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <vector>

// Samples are written straight from memory and the header length is copied as raw bytes, so the
// file's little-endian layout holds only on such hosts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image file stores little-endian samples as they are in memory");

namespace Velquari
{
	namespace H = detail::ImageFileHeader;

	namespace
	{
		/// Receives the file's bytes in order; returns false when it could not take them.
		class ByteSink
		{
		public:
			virtual ~ByteSink() = default;
			// A false return makes writeSet stop writing and throw. Sinks that can fail keep their
			// own reason for the caller.
			virtual bool write(const void* data, std::size_t size) = 0;
		};

		class StringSink : public ByteSink
		{
		public:
			explicit StringSink(std::string& bytes) : m_bytes(bytes) {}
			// Appending to a string is never reported as a failure, so encodeImageSet only fails
			// on header or shape errors.
			bool write(const void* data, std::size_t size) override
			{
				m_bytes.append(static_cast<const char*>(data), size);
				return true;
			}

		private:
			std::string& m_bytes;
		};

		class FileSink : public ByteSink
		{
		public:
			explicit FileSink(OutputFile& file) : m_file(file) {}
			// Keeps the file's own error text, so writeImageSet can report it instead of the
			// generic "write error".
			bool write(const void* data, std::size_t size) override { return m_file.write(data, size, &m_error); }
			const std::string& error() const { return m_error; }

		private:
			OutputFile& m_file;
			std::string m_error;
		};

		/// A file the caller opened, written from its current position.
		class DescriptorSink : public ByteSink
		{
		public:
			explicit DescriptorSink(int fd) : m_fd(fd) {}
			bool write(const void* data, std::size_t size) override
			{
				const auto* bytes = static_cast<const char*>(data);
				while (size > 0)
				{
					// ::write may take fewer bytes than asked, so the loop continues until all are
					// written. An interrupted call is retried, and a zero return is treated as EIO
					// so the loop cannot spin.
					const ssize_t done = ::write(m_fd, bytes, size);
					if (done < 0 && errno == EINTR)
						continue;
					if (done <= 0)
					{
						m_error = std::strerror(done < 0 ? errno : EIO);
						return false;
					}
					bytes += done;
					size -= std::size_t(done);
				}
				return true;
			}
			const std::string& error() const { return m_error; }

		private:
			int m_fd;
			std::string m_error;
		};

		/// The header of `set`, with the data-section offsets of its images.
		Properties buildHeader(const SharedImageSet& set, std::vector<std::uint64_t>& offsets)
		{
			// Offsets count from the start of the data section. Each image starts at the previous
			// image's end rounded up to the alignment. With an alignment of 64, images of 100 and
			// 10 bytes get offsets 0 and 128.
			Properties root = H::headerRoot(set);
			std::uint64_t offset = 0;
			for (int i = 0; i < set.size(); ++i)
			{
				const SharedImage& image = *set.images()[std::size_t(i)];
				H::addImageBlock(root, image, set.timestamp(i), offset);
				offsets.push_back(offset);
				offset = H::alignUp(offset + image.mem().byteSize());
			}
			return root;
		}

		bool writePadding(ByteSink& sink, std::uint64_t count)
		{
			// One alignment's worth of zeros is enough, because every gap is the distance to the
			// next aligned offset and so is always shorter than the alignment.
			static const char zeros[H::alignment] = {};
			return count == 0 || sink.write(zeros, std::size_t(count));
		}

		/// Writes the whole file; throws std::runtime_error with the reason on failure.
		void writeSet(const SharedImageSet& set, ByteSink& sink)
		{
			std::vector<std::uint64_t> offsets;
			const std::string header = buildHeader(set, offsets).toXml();
			// The header length is stored as a uint32 right after the magic, so longer headers are
			// refused.
			if (header.size() > std::numeric_limits<std::uint32_t>::max())
				throw std::runtime_error(fmt::format("header of {} bytes exceeds the 4 GiB limit", header.size()));
			const std::uint32_t headerLength = std::uint32_t(header.size());
			// The magic and length prefix plus the header, rounded up to the alignment, is where
			// the offset-0 image begins.
			const std::uint64_t dataStart = H::alignUp(H::prefixSize + headerLength);
			bool ok = sink.write(ImageFile::magic, 4) && sink.write(&headerLength, 4) &&
			          sink.write(header.data(), header.size()) &&
			          writePadding(sink, dataStart - H::prefixSize - headerLength);
			// `position` counts from the data start, like the offsets, so the difference between
			// them is the padding owed before each image.
			std::uint64_t position = 0;
			for (std::size_t i = 0; ok && i < offsets.size(); ++i)
			{
				const MemImage& mem = set.images()[i]->mem();
				ok = writePadding(sink, offsets[i] - position) && sink.write(mem.data(), mem.byteSize());
				position = offsets[i] + mem.byteSize();
			}
			if (!ok)
				throw std::runtime_error("write error");
		}

		// `error` may be null, in which case only the false return reports the failure.
		bool fail(std::string* error, const std::string& message)
		{
			if (error)
				*error = message;
			return false;
		}
	}

	// Searches only the last distinctLookBack entries, from the newest back, and returns the index
	// of an equal block or of the newly appended one. A block equal to one outside that window is
	// appended again, so the list can hold duplicates.
	std::size_t H::distinctIndex(std::vector<Properties>& distinct, Properties block)
	{
		const std::size_t first = distinct.size() > distinctLookBack ? distinct.size() - distinctLookBack : 0;
		for (std::size_t k = distinct.size(); k-- > first;)
			if (distinct[k] == block)
				return k;
		distinct.push_back(std::move(block));
		return distinct.size() - 1;
	}

	// Each component's configuration becomes a block named by its id. An exception from a
	// component is rethrown as std::runtime_error carrying that id.
	void H::addComponents(const DataComponentList& components, Properties& parent)
	{
		Properties* block = parent.addSubProperties(H::blockComponents);
		for (int i = 0; i < components.size(); ++i)
		{
			const DataComponentBase& component = *components.at(i);
			const std::string id = component.id();
			Properties configuration(id);
			try
			{
				component.configuration(&configuration);
			}
			catch (const std::exception& e)
			{
				throw std::runtime_error(fmt::format("data component \"{}\" could not be saved: {}", id, e.what()));
			}
			block->addSubProperties(id, configuration)->setName(id);
		}
	}

	// The set's own fields, its properties block and its components form the root. Image blocks
	// are added after this by the caller.
	Properties H::headerRoot(const SharedImageSet& set)
	{
		Properties root(H::rootName);
		root.setParam(H::keyVersion, H::version);
		root.setParam(H::keyKind, set.kind());
		root.setParam(H::keyModality, set.modality());
		root.setParam(H::keyName, set.name());
		root.setParam(H::keyFocus, set.selection().focus());
		root.setParam(H::keySelection, set.selection().indices());
		Properties* properties = root.addSubProperties(H::blockProperties);
		for (const auto& [key, value] : set.properties())
			properties->setParam(key, value);
		addComponents(set.components(), root);
		return root;
	}

	// Refuses a shape outside the file's bounds before anything is written, so a failing image
	// aborts the whole set.
	H::ImageFields H::imageFields(const SharedImage& image, double timestamp)
	{
		if (const std::string refusal = shapeRefusal(image.descriptor()); !refusal.empty())
			throw std::runtime_error(refusal);
		H::ImageFields fields{image.descriptor(), image.modality(), timestamp, image.mem().byteSize(), std::nullopt};
		// An intensity mask is one value of the samples themselves: it travels with them. Other
		// masks (a fan of the frame geometry) follow from the components and are not kept.
		const Mask* mask = image.mask().get();
		// typeid requires an exact IntensityMask, so subclasses are not kept. A masked value whose
		// pixel type differs from the image's is dropped.
		if (mask && typeid(*mask) == typeid(IntensityMask))
		{
			const auto& intensity = static_cast<const IntensityMask&>(*mask);
			if (intensity.pixelType() == fields.descriptor.pixelType)
				fields.maskedValue = intensity.maskedValue();
		}
		return fields;
	}

	// Writes every field, defaults included, and returns the new block so that callers can add its
	// components.
	Properties* H::addImageFields(Properties& root, const ImageFields& fields, std::uint64_t offset)
	{
		const ImageDescriptor& d = fields.descriptor;
		Properties* block = root.addSubProperties(H::blockImage);
		block->setParam(H::keyPixelType, d.pixelType);
		block->setParam(H::keyChannels, d.channels);
		block->setParam(H::keyWidth, d.width);
		block->setParam(H::keyHeight, d.height);
		block->setParam(H::keySlices, d.slices);
		block->setParam(H::keySpacing, Eigen::Vector3d(d.spacing));
		block->setParam(H::keyShift, d.shift);
		block->setParam(H::keyScale, d.scale);
		block->setParam(H::keyModality, fields.modality);
		block->setParam(H::keyTimestamp, fields.timestamp);
		// Decimal text: 64-bit offsets do not fit the tree's int, and doubles would print exponents.
		block->setParam(H::keyOffset, std::to_string(offset));
		block->setParam(H::keyLength, std::to_string(fields.length));
		if (fields.maskedValue)
			block->setParam(H::keyMaskedValue, *fields.maskedValue);
		return block;
	}

	Properties* H::addImageBlock(Properties& root, const SharedImage& image, double timestamp, std::uint64_t offset)
	{
		Properties* block = addImageFields(root, imageFields(image, timestamp), offset);
		addComponents(image.components(), *block);
		return block;
	}

	// The file is built in a local string and swapped in only on success, so `bytes` is untouched
	// on failure.
	bool encodeImageSet(const SharedImageSet& set, std::string& bytes, std::string* error)
	{
		try
		{
			std::string result;
			StringSink sink(result);
			writeSet(set, sink);
			bytes.swap(result);
			return true;
		}
		catch (const std::exception& e)
		{
			return fail(error, e.what());
		}
	}

	bool writeImageSet(const SharedImageSet& set, const std::string& path, std::string* error)
	{
		OutputTarget target;
		std::string reason;
		if (!resolveOutputTarget(path, target, &reason))
			return fail(error, fmt::format("{}: {}", path, reason));
		return writeImageSet(set, target, error);
	}

	// The write goes through OutputFile, which is committed only after the whole set is written
	// and abandoned on any failure. The sink's own error text is preferred over the exception's in
	// the message.
	bool writeImageSet(const SharedImageSet& set, const OutputTarget& target, std::string* error)
	{
		// A new file that replaces a regular one only once complete: a failed write leaves an
		// existing file intact (devices and FIFOs are written straight through).
		const std::string& path = target.given;
		OutputFile file;
		std::string reason;
		if (!file.open(target, &reason))
			return fail(error, fmt::format("{}: {}", path, reason));
		FileSink sink(file);
		try
		{
			writeSet(set, sink);
		}
		catch (const std::exception& e)
		{
			file.abandon();
			return fail(error, fmt::format("{}: {}", path, sink.error().empty() ? e.what() : sink.error()));
		}
		if (!file.commit(&reason))
			return fail(error, fmt::format("{}: {}", path, reason));
		return true;
	}

	// Nothing is undone on failure here: bytes already written to the descriptor stay there, and
	// the descriptor is never closed.
	bool writeImageSetToDescriptor(const SharedImageSet& set, int fd, std::string* error)
	{
		DescriptorSink sink(fd);
		try
		{
			writeSet(set, sink);
		}
		catch (const std::exception& e)
		{
			return fail(error, sink.error().empty() ? e.what() : sink.error());
		}
		return true;
	}
}
