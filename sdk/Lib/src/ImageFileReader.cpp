// Reading the host's image file. Every length and offset is checked against the bytes that
// are really there before anything is allocated, so a damaged file costs at most its own size.
#include "ImageFileHeader.h"
#include "ImageFileHeaderBlocks.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/MemoryBudget.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/Mask.h>

#include <fmt/format.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Velquari
{
	namespace H = detail::ImageFileHeader;

	namespace
	{
		const std::string logCategory = "ImageFile";
		constexpr const char* kReadTask = "Reading image {} ({} x {} x {} pixels, {} channel{}, {} bytes a sample)";
		constexpr const char* kReadRemedy = "read it where more memory is free, or raise that limit";
		/// Images from this size on are checked against the memory budget before they are allocated.
		/// Smaller ones are not worth the budget's reading of /proc and the cgroup files for each
		/// frame of a long recording: one of them past the budget overshoots it by less than this.
		constexpr std::uint64_t kCheckedImageBytes = std::uint64_t(1) << 20;

		/// The file's bytes, read at any offset.
		class ByteSource
		{
		public:
			virtual ~ByteSource() = default;
			virtual std::uint64_t size() const = 0;
			/// Reads `count` bytes at `offset`, which the caller has checked against size().
			virtual bool read(std::uint64_t offset, void* target, std::size_t count) = 0;
			/// Bytes there are now: a file may be cut while it is read.
			virtual std::uint64_t currentSize() { return size(); }
		};

		class StringSource : public ByteSource
		{
		public:
			explicit StringSource(const std::string& bytes) : m_bytes(bytes) {}
			std::uint64_t size() const override { return m_bytes.size(); }
			bool read(std::uint64_t offset, void* target, std::size_t count) override
			{
				if (count > 0)
					std::memcpy(target, m_bytes.data() + offset, count);
				return true;
			}

		private:
			const std::string& m_bytes;
		};

		class FileSource : public ByteSource
		{
		public:
			FileSource(std::ifstream stream, std::uint64_t size) : m_stream(std::move(stream)), m_size(size) {}
			std::uint64_t size() const override { return m_size; }
			bool read(std::uint64_t offset, void* target, std::size_t count) override
			{
				m_stream.clear();
				m_stream.seekg(std::streamoff(offset));
				m_stream.read(static_cast<char*>(target), std::streamsize(count));
				return bool(m_stream);
			}
			std::uint64_t currentSize() override
			{
				// Through the open descriptor: the end of the file as it is now.
				m_stream.clear();
				m_stream.seekg(0, std::ios::end);
				const std::streamoff end = m_stream.tellg();
				return end < 0 ? m_size : std::uint64_t(end);
			}

		private:
			std::ifstream m_stream;
			std::uint64_t m_size;
		};

		/// An open file of the caller's, read through a duplicate of its descriptor.
		class DescriptorSource : public ByteSource
		{
		public:
			DescriptorSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
			~DescriptorSource() override { ::close(m_fd); }
			DescriptorSource(const DescriptorSource&) = delete;
			DescriptorSource& operator=(const DescriptorSource&) = delete;
			std::uint64_t size() const override { return m_size; }
			bool read(std::uint64_t offset, void* target, std::size_t count) override
			{
				auto* bytes = static_cast<char*>(target);
				while (count > 0)
				{
					const ssize_t got = ::pread(m_fd, bytes, count, off_t(offset));
					if (got < 0 && errno == EINTR)
						continue;
					if (got <= 0)
						return false;
					bytes += got;
					offset += std::uint64_t(got);
					count -= std::size_t(got);
				}
				return true;
			}

		private:
			int m_fd;
			std::uint64_t m_size;
		};

		/// Throws std::runtime_error: the message becomes the caller's error text.
		template <class... Args>
		[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args)
		{
			throw std::runtime_error(fmt::format(format, std::forward<Args>(args)...));
		}

		template <class T>
		T requiredParam(const Properties& block, const std::string& key, const std::string& where)
		{
			T value{};
			if (!block.param(key, value))
				fail("missing or invalid \"{}\" in {}", key, where);
			return value;
		}

		template <class T>
		T optionalParam(const Properties& block, const std::string& key, const std::string& where, T value)
		{
			if (block.contains(key) && !block.param(key, value))
				fail("invalid \"{}\" in {}", key, where);
			return value;
		}

		/// Offsets and lengths are decimal 64-bit texts; nothing but digits is accepted.
		std::uint64_t requiredSize(const Properties& block, const std::string& key, const std::string& where)
		{
			const std::optional<std::string> text = block.paramText(key);
			std::uint64_t value = 0;
			bool ok = text && !text->empty() && text->size() <= 20;
			for (std::size_t i = 0; ok && i < text->size(); ++i)
			{
				const char c = (*text)[i];
				ok = c >= '0' && c <= '9' && !__builtin_mul_overflow(value, std::uint64_t(10), &value) &&
				     !__builtin_add_overflow(value, std::uint64_t(c - '0'), &value);
			}
			if (!ok)
				fail("missing or invalid \"{}\" in {}", key, where);
			return value;
		}

		/// Host components live in libraries above this one: VelquariUS, when the process has it,
		/// registers its own through this entry point the first time a file is read.
		void registerHostComponents()
		{
			static std::once_flag once;
			std::call_once(once, [] {
				using Registration = void (*)();
				if (void* symbol = dlsym(RTLD_DEFAULT, "velquariRegisterUltrasoundComponents"))
					reinterpret_cast<Registration>(symbol)();
			});
		}

		/// Recreates the components of a "components" `block` (none when it is null) into `target`.
		void readComponents(const Properties* block, DataComponentList& target, const std::string& where)
		{
			if (!block)
				return;
			for (const Properties* entry : block->subPropertiesList())
			{
				const std::string& id = entry->name();
				try
				{
					std::unique_ptr<DataComponentBase> component = DataComponentFactory::get().create(id);
					if (!component)
					{
						Log::write(Log::Warning, logCategory, "Skipped data component \"{}\" of {}: unknown id", id,
						           where);
						continue;
					}
					component->configure(entry);
					target.add(std::move(component));
				}
				catch (const std::exception& e)
				{
					Log::write(Log::Warning, logCategory, "Skipped data component \"{}\" of {}: {}", id, where,
					           e.what());
				}
			}
		}

		/// The header's XML, read in pieces. XML holds no NUL byte, and a header length damaged into
		/// the padding or the samples meets one soon: the first ends the read, so such a length costs
		/// about a piece beyond the real header rather than the gigabytes it may declare.
		std::string readHeaderXml(ByteSource& source, std::uint32_t length)
		{
			constexpr std::size_t piece = std::size_t(1) << 20;
			std::string xml;
			while (xml.size() < length)
			{
				const std::size_t done = xml.size();
				const std::size_t count = std::min<std::size_t>(piece, length - done);
				// Doubling up to the length declared: the header read is held at its own size, not at
				// the next power of two, while it is parsed.
				if (xml.capacity() < done + count)
					xml.reserve(std::min<std::size_t>(length, std::max(done + count, 2 * done)));
				xml.resize(done + count);
				if (!source.read(H::prefixSize + done, xml.data() + done, count))
					fail("read error");
				const std::size_t nul = xml.find('\0', done);
				if (nul != std::string::npos)
					fail("malformed header: a NUL byte at offset {} of the {} bytes declared (XML holds none)", nul,
					     length);
			}
			return xml;
		}

		struct ImageEntry
		{
			ImageDescriptor descriptor;
			std::uint64_t offset = 0;
			std::uint64_t length = 0;
			int modality = 0;
			double timestamp = 0.0;
			/// The value its samples hold where they hold none, when the image has an intensity mask.
			std::optional<double> maskedValue;
			/// Its components among the distinct ones.
			std::size_t components = 0;
		};

		ImageEntry readImageEntry(const Properties& block, int index, std::uint64_t dataSize)
		{
			const std::string where = fmt::format("image {}", index);
			ImageEntry entry;
			ImageDescriptor& d = entry.descriptor;
			d.pixelType = requiredParam<int>(block, H::keyPixelType, where);
			d.width = requiredParam<int>(block, H::keyWidth, where);
			d.height = requiredParam<int>(block, H::keyHeight, where);
			d.channels = optionalParam<int>(block, H::keyChannels, where, 1);
			d.slices = optionalParam<int>(block, H::keySlices, where, 1);
			d.spacing = optionalParam<Eigen::Vector3d>(block, H::keySpacing, where, Eigen::Vector3d::Ones());
			d.shift = optionalParam<double>(block, H::keyShift, where, 0.0);
			d.scale = optionalParam<double>(block, H::keyScale, where, 1.0);
			entry.modality = optionalParam<int>(block, H::keyModality, where, 0);
			entry.timestamp = optionalParam<double>(block, H::keyTimestamp, where, 0.0);
			entry.offset = requiredSize(block, H::keyOffset, where);
			entry.length = requiredSize(block, H::keyLength, where);
			if (block.contains(H::keyMaskedValue))
				entry.maskedValue = requiredParam<double>(block, H::keyMaskedValue, where);

			if (const std::string refusal = H::descriptorRefusal(d); !refusal.empty())
				fail("{}: {}", where, refusal);
			std::uint64_t expected = 0;
			if (!H::checkedByteSize(d, expected) || expected != entry.length)
				fail("{}: {} bytes of samples declared, but its shape {} x {} x {} x {} channels of pixel type {} "
				     "does not take that many",
				     where, entry.length, d.width, d.height, d.slices, d.channels, d.pixelType);
			// An image without samples needs no bytes, wherever its offset points.
			if (entry.length > 0 && (entry.offset > dataSize || entry.length > dataSize - entry.offset))
				fail("{}: samples at offset {} with length {} reach past the end of the data ({} bytes)", where,
				     entry.offset, entry.length, dataSize);
			return entry;
		}

		/// The header's XML, checked against the file's bytes.
		std::string readHeader(ByteSource& source, std::uint64_t& dataStart)
		{
			const std::uint64_t fileSize = source.size();
			if (fileSize < H::prefixSize)
				fail("truncated file: {} bytes, a file starts with {}", fileSize, H::prefixSize);
			char prefix[H::prefixSize];
			if (!source.read(0, prefix, sizeof prefix))
				fail("read error");
			if (std::memcmp(prefix, ImageFile::unfinishedMagic, 4) == 0)
				fail("{}", ImageFile::unfinishedMessage);
			if (std::memcmp(prefix, ImageFile::magic, 4) != 0)
				fail("not an image file: wrong magic");
			std::uint32_t headerLength = 0;
			std::memcpy(&headerLength, prefix + 4, 4);
			if (headerLength > fileSize - H::prefixSize)
				fail("truncated file: header of {} bytes declared, {} bytes follow", headerLength,
				     fileSize - H::prefixSize);
			std::string xml = readHeaderXml(source, headerLength);
			dataStart = H::alignUp(H::prefixSize + headerLength);
			return xml;
		}

		/// The root's child block at `span` of `xml`, parsed on its own.
		Properties parseBlock(const std::string& xml, const H::BlockSpan& span)
		{
			const std::string open = "<properties>", close = "</properties>";
			std::string text;
			// Its own size: the block may be most of the header.
			text.reserve(open.size() + (span.end - span.begin) + close.size());
			text += open;
			text.append(xml, span.begin, span.end - span.begin);
			text += close;
			std::string xmlError;
			std::unique_ptr<Properties> holder = Properties::fromXml(text, &xmlError);
			if (!holder)
				fail("malformed header: in the block at offset {}: {}", span.begin, xmlError);
			const std::vector<const Properties*> blocks = holder->subPropertiesList();
			if (blocks.size() != 1)
				fail("malformed header: the block at offset {} is not one block", span.begin);
			// Moved out rather than copied: one block may be most of the header.
			return std::move(*holder->subProperties(blocks.front()->name()));
		}

		/// The XML of the blocks right under the image block at `span` of `xml` (its components, and
		/// whatever other blocks it holds), as the file has them: blocks of equal text are equal, and
		/// that text is the least memory to keep them in.
		std::string childBlocksXml(const std::string& xml, const H::BlockSpan& span)
		{
			const std::string_view block = std::string_view(xml).substr(span.begin, span.end - span.begin);
			std::string text;
			for (const H::BlockSpan& child : H::splitHeader(block).blocks)
				text.append(block.substr(child.begin, child.end - child.begin));
			return text;
		}

		/// The set's fields from the `header`'s root and its "properties" block (null when it has none).
		void readSetFields(const Properties& header, const Properties* properties, SharedImageSet& set)
		{
			const std::string where = "the set";
			const int version = requiredParam<int>(header, H::keyVersion, where);
			if (version != H::version)
				fail("unsupported version {} (this reader knows {})", version, H::version);
			set.setKind(requiredParam<int>(header, H::keyKind, where));
			set.setModality(requiredParam<int>(header, H::keyModality, where));
			set.setName(optionalParam<std::string>(header, H::keyName, where, {}));
			set.selection().setFocus(optionalParam<int>(header, H::keyFocus, where, 0));
			set.selection().setIndices(optionalParam<std::vector<int>>(header, H::keySelection, where, {}));
			if (properties)
				for (const std::string& key : properties->paramKeys())
					set.setProperty(key, *properties->paramText(key));
		}

		/// Checks that `entry`, image `index`, begins past the samples of the images before it,
		/// which end at `previousEnd`, and moves that on.
		void checkInOrder(const ImageEntry& entry, int index, std::uint64_t& previousEnd)
		{
			if (entry.length == 0)
				return;
			if (entry.offset < previousEnd)
				fail("image {}: samples at offset {} overlap those of the image before (ending at {})", index,
				     entry.offset, previousEnd);
			previousEnd = entry.offset + entry.length;
		}

		template <class T>
		T failed(std::string* error, const std::string& message)
		{
			if (error)
				*error = message;
			return T{};
		}
	}

	struct ImageFileReader::Contents
	{
		std::unique_ptr<ByteSource> source;
		/// Put before error messages; empty for bytes in memory.
		std::string path;
		SharedImageSet fields;
		std::uint64_t dataStart = 0;
		std::vector<ImageEntry> entries;
		/// Each distinct "components" block of the images as the XML of the blocks under its image
		/// (see `childBlocksXml`): a tree takes several times the memory of its text, and every frame
		/// of a recording may carry components of its own.
		std::vector<std::string> components;

		std::string located(const std::string& message) const
		{
			return path.empty() ? message : fmt::format("{}: {}", path, message);
		}

		/// Reads and checks everything but the samples; throws std::runtime_error. The header is
		/// parsed a block at a time and no tree of it is kept: what stays is a small entry per
		/// image and the distinct components of the images.
		void load()
		{
			const std::string xml = readHeader(*source, dataStart);
			H::HeaderBlocks parts = H::splitHeader(xml);
			std::string xmlError;
			std::unique_ptr<Properties> root = Properties::fromXml(parts.root, &xmlError);
			if (!root)
				fail("malformed header: {}", xmlError);
			parts.root = std::string();
			// The set's own blocks, the first of each name (as in a tree of the whole header).
			std::optional<Properties> setProperties;
			std::optional<Properties> setComponents;
			// Every block is parsed, and its XML checked, before the set's fields; an image's own
			// error comes after those, as the first image error.
			const std::uint64_t fileSize = source->size();
			const std::uint64_t dataSize = fileSize > dataStart ? fileSize - dataStart : 0;
			std::optional<std::string> imageError;
			std::uint64_t previousEnd = 0;
			entries.reserve(std::size_t(std::count_if(parts.blocks.begin(), parts.blocks.end(),
			                                          [](const H::BlockSpan& span) { return span.image; })));
			for (const H::BlockSpan& span : parts.blocks)
			{
				Properties block = parseBlock(xml, span);
				// An image named with character references is one too.
				if (block.name() == H::blockProperties && !setProperties)
					setProperties = std::move(block);
				else if (block.name() == H::blockComponents && !setComponents)
					setComponents = std::move(block);
				else if (block.name() == H::blockImage && !imageError)
				{
					try
					{
						const int index = int(entries.size());
						ImageEntry entry = readImageEntry(block, index, dataSize);
						checkInOrder(entry, index, previousEnd);
						// The frames of a recording share their components, kept once.
						entry.components = distinctComponents(childBlocksXml(xml, span));
						entries.push_back(std::move(entry));
					}
					catch (const std::runtime_error& e)
					{
						imageError = e.what();
					}
				}
			}
			readSetFields(*root, setProperties ? &*setProperties : nullptr, fields);
			if (imageError)
				throw std::runtime_error(*imageError);
			registerHostComponents();
			readComponents(setComponents ? &*setComponents : nullptr, fields.components(), "the set");
		}

		/// The index of `text` in `components`, where it is appended unless one of the latest there
		/// is the same text (as the writer compares its blocks).
		std::size_t distinctComponents(std::string text)
		{
			const std::size_t first =
			    components.size() > H::distinctLookBack ? components.size() - H::distinctLookBack : 0;
			for (std::size_t k = components.size(); k-- > first;)
				if (components[k] == text)
					return k;
			components.push_back(std::move(text));
			return components.size() - 1;
		}
	};

	ImageFileReader::ImageFileReader() = default;
	ImageFileReader::~ImageFileReader() = default;

	bool ImageFileReader::open(const std::string& path, std::string* error)
	{
		m_contents.reset();
		auto contents = std::make_unique<Contents>();
		contents->path = path;
		try
		{
			// A folder opens as a stream of no bytes that fails to read.
			std::error_code ignored;
			if (std::filesystem::is_directory(path, ignored))
				return failed<bool>(error, contents->located("it is a folder"));
			// Its open would wait for a writer, and its bytes cannot be read at offsets.
			if (std::filesystem::is_fifo(path, ignored))
				return failed<bool>(error, contents->located("it is a FIFO; an image file is read from a regular file"));
			std::ifstream stream(path, std::ios::binary | std::ios::ate);
			if (!stream)
				return failed<bool>(error, contents->located(fmt::format("cannot open for reading: {}", std::strerror(errno))));
			const std::streamoff size = stream.tellg();
			if (size < 0)
				return failed<bool>(error, contents->located("cannot determine the file size"));
			contents->source = std::make_unique<FileSource>(std::move(stream), std::uint64_t(size));
			contents->load();
		}
		catch (const std::exception& e)
		{
			return failed<bool>(error, contents->located(e.what()));
		}
		m_contents = std::move(contents);
		return true;
	}

	bool ImageFileReader::openDescriptor(int fd, const std::string& name, std::string* error)
	{
		m_contents.reset();
		auto contents = std::make_unique<Contents>();
		contents->path = name;
		try
		{
			struct stat status{};
			if (::fstat(fd, &status) != 0)
				return failed<bool>(error, contents->located(fmt::format("cannot open for reading: {}", std::strerror(errno))));
			if (!S_ISREG(status.st_mode))
				return failed<bool>(error, contents->located("not a regular file"));
			const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
			if (own < 0)
				return failed<bool>(error, contents->located(fmt::format("cannot open for reading: {}", std::strerror(errno))));
			contents->source = std::make_unique<DescriptorSource>(own, std::uint64_t(status.st_size));
			contents->load();
		}
		catch (const std::exception& e)
		{
			return failed<bool>(error, contents->located(e.what()));
		}
		m_contents = std::move(contents);
		return true;
	}

	bool ImageFileReader::openBytes(const std::string& bytes, std::string* error)
	{
		m_contents.reset();
		auto contents = std::make_unique<Contents>();
		try
		{
			contents->source = std::make_unique<StringSource>(bytes);
			contents->load();
		}
		catch (const std::exception& e)
		{
			return failed<bool>(error, e.what());
		}
		m_contents = std::move(contents);
		return true;
	}

	const SharedImageSet& ImageFileReader::fields() const
	{
		static const SharedImageSet none;
		return m_contents ? m_contents->fields : none;
	}

	int ImageFileReader::images() const { return m_contents ? int(m_contents->entries.size()) : 0; }

	const ImageDescriptor& ImageFileReader::descriptor(int index) const
	{
		return m_contents->entries.at(std::size_t(index)).descriptor;
	}

	int ImageFileReader::modality(int index) const { return m_contents->entries.at(std::size_t(index)).modality; }

	std::optional<double> ImageFileReader::maskedValue(int index) const
	{
		return m_contents->entries.at(std::size_t(index)).maskedValue;
	}

	double ImageFileReader::timestamp(int index) const { return m_contents->entries.at(std::size_t(index)).timestamp; }

	std::uint64_t ImageFileReader::byteSize(int index) const { return m_contents->entries.at(std::size_t(index)).length; }

	DataComponentList ImageFileReader::components(int index) const
	{
		DataComponentList list;
		const Contents& c = *m_contents;
		const std::string& text = c.components[c.entries.at(std::size_t(index)).components];
		if (text.empty())
			return list;
		// Parsed once already, within its image's block.
		std::unique_ptr<Properties> holder = Properties::fromXml("<properties>" + text + "</properties>");
		if (holder)
			readComponents(holder->subProperties(H::blockComponents), list, fmt::format("image {}", index));
		return list;
	}

	std::shared_ptr<SharedImage> ImageFileReader::read(int index, std::string* error)
	{
		Contents& c = *m_contents;
		const ImageEntry& entry = c.entries.at(std::size_t(index));
		try
		{
			if (entry.length >= kCheckedImageBytes)
			{
				const ImageDescriptor& d = entry.descriptor;
				const std::string refusal =
				    memoryRefusal(entry.length,
				                  fmt::format(kReadTask, index, d.width, d.height, d.slices, d.channels,
				                              d.channels == 1 ? "" : "s", d.typeSize()),
				                  kReadRemedy);
				if (!refusal.empty())
					fail("{}", refusal);
			}
			auto image = std::make_shared<SharedImage>(MemImage::create(entry.descriptor));
			const std::uint64_t start = c.dataStart + entry.offset;
			if (!c.source->read(start, image->mem().data(), std::size_t(entry.length)))
			{
				const std::uint64_t now = c.source->currentSize();
				if (now < start + entry.length)
					fail("the file shrank while it was read: {} bytes at open, {} now, and the samples of image {} "
					     "need bytes {} to {}",
					     c.source->size(), now, index, start, start + entry.length);
				fail("read error in the samples of image {}", index);
			}
			image->components() = components(index);
			image->setModality(entry.modality);
			if (entry.maskedValue)
				image->setMask(std::make_shared<IntensityMask>(entry.descriptor.pixelType, *entry.maskedValue));
			return image;
		}
		catch (const std::exception& e)
		{
			return failed<std::shared_ptr<SharedImage>>(error, c.located(e.what()));
		}
	}

	namespace
	{
		/// The set with its first `count` images (all of them when it has fewer).
		std::unique_ptr<SharedImageSet> readAll(ImageFileReader& reader, std::string* error,
		                                        int count = std::numeric_limits<int>::max())
		{
			auto set = std::make_unique<SharedImageSet>(reader.fields());
			for (int i = 0; i < std::min(count, reader.images()); ++i)
			{
				std::shared_ptr<SharedImage> image = reader.read(i, error);
				if (!image)
					return nullptr;
				set->add(std::move(image));
				set->setTimestamp(i, reader.timestamp(i));
			}
			return set;
		}
	}

	std::unique_ptr<SharedImageSet> decodeImageSet(const std::string& bytes, std::string* error)
	{
		ImageFileReader reader;
		if (!reader.openBytes(bytes, error))
			return nullptr;
		return readAll(reader, error);
	}

	std::unique_ptr<SharedImageSet> readImageSet(const std::string& path, std::string* error)
	{
		ImageFileReader reader;
		if (!reader.open(path, error))
			return nullptr;
		return readAll(reader, error);
	}

	std::unique_ptr<SharedImageSet> readFirstImage(const std::string& path, std::string* error)
	{
		ImageFileReader reader;
		if (!reader.open(path, error))
			return nullptr;
		return readAll(reader, error, 1);
	}
}
