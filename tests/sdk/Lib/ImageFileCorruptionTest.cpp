/*
 * Feeds the image file decoder hand-built bytes and checks each refusal's exact message. The
 * layout is four magic bytes, a 4-byte header length, an XML header written from Properties, zero
 * padding to a multiple of 64, then the sample data. Each image addresses its samples by an offset
 * and length counted from the start of that data. fileWithHeader and header build a valid baseline
 * that each case edits one field of. Further tests cover shape bounds when reading and writing,
 * truncation at every length, random damage and extreme numbers. The decoder must either fail with
 * a message or return no more sample bytes than it was given.
 */
#include "ImageFileTestSets.h"

#include "support/LogCapture.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <unistd.h>

namespace Velquari::Testing
{
	namespace
	{
		/// Magic, header length, header, padding to 64 and `dataBytes` zero bytes.
		std::string fileWithHeader(const std::string& xml, std::size_t dataBytes)
		{
			// The magic the reader expects at the start of a file.
			std::string bytes = "QXF1";
			const std::uint32_t length = std::uint32_t(xml.size());
			// The length is copied in host byte order, the same order the reader expects here.
			bytes.append(reinterpret_cast<const char*>(&length), 4);
			bytes += xml;
			// Rounds the prefix and header up to a multiple of 64, then appends the data. With 300
			// bytes of XML, 308 bytes round up to 320, so the samples start at byte 320.
			bytes.resize((bytes.size() + 63) / 64 * 64 + dataBytes, '\0');
			return bytes;
		}

		/// A valid header of one int16 image of 4 x 3 (24 bytes at offset 0), changed by `edit`.
		std::string header(const std::function<void(Properties& root, Properties& image)>& edit)
		{
			Properties root("QXF");
			root.setParam("version", 1);
			root.setParam("kind", 2);
			root.setParam("modality", 4);
			Properties* image = root.addSubProperties("image");
			// The baseline pixel type; by this helper's own comment it is int16.
			image->setParam("pixelType", 5122);
			image->setParam("channels", 1);
			image->setParam("width", 4);
			image->setParam("height", 3);
			image->setParam("slices", 1);
			// Offset and length are written as text, so cases can store numbers past int range
			// such as 2^64 - 1.
			image->setParam("offset", "0");
			// 4 × 3 × 1 slice × 1 channel × 2 bytes = 24.
			image->setParam("length", "24");
			// The edit runs after the baseline is complete, so it can change or remove any field.
			edit(root, *image);
			return root.toXml();
		}

		struct Corruption
		{
			const char* name;
			std::string bytes;
			std::string error;
		};

		// Expects the decode to fail with a non-empty message and returns that message for
		// comparison.
		std::string decodeError(const std::string& bytes)
		{
			std::string error;
			const auto set = decodeImageSet(bytes, &error);
			EXPECT_EQ(set, nullptr);
			EXPECT_FALSE(error.empty());
			return error;
		}

		/// The bytes of images a decoded set holds: never more than the input had.
		std::size_t sampleBytes(const SharedImageSet& set)
		{
			// Sums the byte sizes of the decoded images' sample memory, for comparison against the
			// input size.
			std::size_t total = 0;
			for (const auto& image : set.images())
				total += image->mem().byteSize();
			return total;
		}
	}

	TEST(ImageFileCorruption, ValidBaseHeaderDecodes)
	{
		std::string error;
		const auto set = decodeImageSet(fileWithHeader(header([](Properties&, Properties&) {}), 24), &error);
		ASSERT_NE(set, nullptr) << error;
		EXPECT_EQ(set->size(), 1);
		// With no spacing in the header, each axis gets spacing 1.
		EXPECT_EQ(set->get(0)->descriptor().spacing, Eigen::Vector3d::Ones());
	}

	TEST(ImageFileCorruption, ClearErrors)
	{
		using P = Properties;
		auto withImage = [](auto edit) { return fileWithHeader(header([&](P&, P& image) { edit(image); }), 24); };
		auto withRoot = [](auto edit) { return fileWithHeader(header([&](P& root, P&) { edit(root); }), 24); };
		std::string badLength = fileWithHeader(header([](P&, P&) {}), 24);
		const std::uint32_t huge = 1000000000;
		// Overwrites the header length at bytes 4 to 7 with 10^9, far more than the file holds.
		std::memcpy(badLength.data() + 4, &huge, 4);
		// A header length damaged into the zero bytes after the header, over 16 MiB of samples.
		const std::string xml = header([](P&, P&) {});
		std::string lengthIntoSamples = fileWithHeader(xml, 16 << 20);
		// The declared header now covers everything after the 8-byte prefix. The first NUL the
		// reader meets is the padding right after the real XML, at offset xml.size().
		const std::uint32_t wholeFile = std::uint32_t(lengthIntoSamples.size() - 8);
		std::memcpy(lengthIntoSamples.data() + 4, &wholeFile, 4);

		const std::vector<Corruption> cases = {
		    {"Empty", "", "truncated file: 0 bytes, a file starts with 8"},
		    {"ShortPrefix", std::string("QXF1\x01", 5), "truncated file: 5 bytes, a file starts with 8"},
		    {"WrongMagic", "QXF2" + withImage([](P&) {}).substr(4), "not an image file: wrong magic"},
		    {"HeaderPastEnd", badLength,
		     fmt::format("truncated file: header of 1000000000 bytes declared, {} bytes follow", badLength.size() - 8)},
		    {"HeaderLengthIntoTheSamples", lengthIntoSamples,
		     fmt::format("malformed header: a NUL byte at offset {} of the {} bytes declared (XML holds none)",
		                 xml.size(), wholeFile)},
		    {"MissingKind", withRoot([](P& r) { r.removeParam("kind"); }), "missing or invalid \"kind\" in the set"},
		    {"MissingVersion", withRoot([](P& r) { r.removeParam("version"); }),
		     "missing or invalid \"version\" in the set"},
		    {"OtherVersion", withRoot([](P& r) { r.setParam("version", 2); }),
		     "unsupported version 2 (this reader knows 1)"},
		    {"KindText", withRoot([](P& r) { r.setParam("kind", "two"); }), "missing or invalid \"kind\" in the set"},
		    {"SelectionText", withRoot([](P& r) { r.setParam("selection", "1 x"); }),
		     "invalid \"selection\" in the set"},
		    {"MissingWidth", withImage([](P& i) { i.removeParam("width"); }), "missing or invalid \"width\" in image 0"},
		    {"ChannelsText", withImage([](P& i) { i.setParam("channels", "1.5"); }), "invalid \"channels\" in image 0"},
		    {"SpacingTwoValues", withImage([](P& i) { i.setParam("spacing", "1 1"); }),
		     "invalid \"spacing\" in image 0"},
		    {"UnknownPixelType", withImage([](P& i) { i.setParam("pixelType", 1234); }),
		     "image 0: unknown pixel type 1234"},
		    {"NegativeWidth", withImage([](P& i) { i.setParam("width", -4); }),
		     "image 0: invalid shape -4 x 3 x 1 with 1 channels"},
		    {"NoChannels", withImage([](P& i) { i.setParam("channels", 0); }),
		     "image 0: invalid shape 4 x 3 x 1 with 0 channels"},
		    {"LengthMismatch", withImage([](P& i) { i.setParam("length", "23"); }),
		     "image 0: 23 bytes of samples declared, but its shape 4 x 3 x 1 x 1 channels of pixel type 5122 does not "
		     "take that many"},
		    {"ShapeOverflows", withImage([](P& i) {
			     // All four extents at 2^31 - 1: the shape check fires before pixel type or length
			     // are looked at.
			     for (const char* key : {"width", "height", "slices", "channels"})
				     i.setParam(key, 2147483647);
			     i.setParam("pixelType", 5130);
			     // 2^64 - 1 bytes, the largest 64-bit length; the shape error is still the one
			     // reported.
			     i.setParam("length", "18446744073709551615");
		     }),
		     "image 0: shape 2147483647 x 2147483647 x 2147483647 with 2147483647 channels is outside what an image "
		     "file holds: width, height and slices at most 65536 each, 1 to 64 channels, at most 2147483647 samples "
		     "(an extent of 0 counted as 1)"},
		    {"HugeImage", withImage([](P& i) {
			     // 65536 × 16384 = 2^30 samples, inside the 2^31 - 1 bound. At 2 bytes each that
			     // makes 2^31 bytes, so the failure is the data end (24 bytes), not the shape.
			     i.setParam("width", 65536);
			     i.setParam("height", 16384);
			     i.setParam("length", "2147483648");
		     }),
		     "image 0: samples at offset 0 with length 2147483648 reach past the end of the data (24 bytes)"},
		    {"OffsetPastEnd", withImage([](P& i) { i.setParam("offset", "64"); }),
		     "image 0: samples at offset 64 with length 24 reach past the end of the data (24 bytes)"},
		    {"OffsetAtTheLimit", withImage([](P& i) { i.setParam("offset", "18446744073709551615"); }),
		     "image 0: samples at offset 18446744073709551615 with length 24 reach past the end of the data (24 "
		     "bytes)"},
		    {"OffsetBeyond64Bits", withImage([](P& i) { i.setParam("offset", "18446744073709551616"); }),
		     "missing or invalid \"offset\" in image 0"},
		    {"NegativeOffset", withImage([](P& i) { i.setParam("offset", "-1"); }),
		     "missing or invalid \"offset\" in image 0"},
		    {"OffsetWithExponent", withImage([](P& i) { i.setParam("offset", "1e3"); }),
		     "missing or invalid \"offset\" in image 0"},
		    {"EmptyLength", withImage([](P& i) { i.setParam("length", ""); }),
		     "missing or invalid \"length\" in image 0"},
		    {"Overlap", fileWithHeader(header([](P& root, P& image) { root.addSubProperties("image", image); }), 24),
		     "image 1: samples at offset 0 overlap those of the image before (ending at 24)"},
		    {"TruncatedSamples", fileWithHeader(header([](P&, P&) {}), 23),
		     "image 0: samples at offset 0 with length 24 reach past the end of the data (23 bytes)"},
		};
		// The case name is printed with any mismatch, to point at the failing case.
		for (const Corruption& c : cases)
			EXPECT_EQ(decodeError(c.bytes), c.error) << c.name;
	}

	// Worked bounds: 65536 × 1 × 32767 = 2147418112 samples is allowed, and 65536 × 32768 × 1 =
	// 2^31 is one past the limit. With 64 channels, 65535 × 512 × 64 = 2147450880 passes, while
	// 65536 × 512 × 64 = 2^31 fails.
	TEST(ImageFileCorruption, ShapesOutsideTheFilesBoundsAreRefusedWithOrWithoutSamples)
	{
		struct Shape
		{
			int width, height, slices, channels;
			bool inside;
		};
		// Extents up to 65536, 1 to 64 channels, at most 2^31 - 1 samples with a 0 counted as 1.
		const std::vector<Shape> shapes = {
		    {0, 0, 0, 1, true},
		    {65536, 0, 1, 1, true},
		    {65536, 0, 32767, 1, true},            // 2147418112 samples
		    {0, 65535, 32768, 1, true},            // 2147450880
		    {1, 1, 1, 64, true},
		    {0, 2, 1, 64, true},
		    {2147483647, 0, 300, 1, false},        // one extent far too long, no samples
		    {16, 0, 2147483647, 1, false},
		    {65537, 0, 1, 1, false},
		    {0, 65537, 1, 1, false},
		    {1, 0, 65537, 1, false},
		    {65536, 32768, 0, 1, false},           // 2^31 samples
		    {65536, 0, 65536, 1, false},           // 2^32
		    {0, 0, 65536, 32768, false},           // 65 or more channels are refused first
		    {1, 1, 1, 65, false},
		    {0, 65536, 512, 64, false},            // 2^31 with the channels
		    {0, 65535, 512, 64, true},             // 2147450880
		};
		for (const Shape& s : shapes)
		{
			// int16 samples, all there (the shapes inside with samples are small).
			const std::uint64_t bytes = s.inside ? std::uint64_t(s.width) * std::uint64_t(s.height) *
			                                           std::uint64_t(s.slices) * std::uint64_t(s.channels) * 2
			                                     : 0;
			const std::string file = fileWithHeader(header([&](Properties&, Properties& image) {
				                                        image.setParam("width", s.width);
				                                        image.setParam("height", s.height);
				                                        image.setParam("slices", s.slices);
				                                        image.setParam("channels", s.channels);
				                                        image.setParam("length", std::to_string(bytes));
			                                        }),
			                                        std::size_t(bytes));
			std::string error;
			ImageFileReader reader;
			// The reader has to refuse the shape when opening the bytes.
			const bool opened = reader.openBytes(file, &error);
			const std::string shape = fmt::format("{} x {} x {} with {} channels", s.width, s.height, s.slices, s.channels);
			if (s.inside)
				EXPECT_TRUE(opened) << shape << ": " << error;
			else
				EXPECT_EQ(error, fmt::format("image 0: shape {} is outside what an image file holds: width, height "
				                             "and slices at most 65536 each, 1 to 64 channels, at most 2147483647 "
				                             "samples (an extent of 0 counted as 1)",
				                             shape));
		}
	}

	TEST(ImageFileCorruption, WritersDoNotWriteShapesTheReadersRefuse)
	{
		SharedImageSet set;
		// Width 70000 is over the 65536 limit, so the writer refuses it. The message shows the
		// omitted slices as 1.
		set.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(5122, 70000, 0))));
		std::string bytes, error;
		EXPECT_FALSE(encodeImageSet(set, bytes, &error));
		EXPECT_EQ(error, "shape 70000 x 0 x 1 with 1 channels is outside what an image file holds: width, height and "
		                 "slices at most 65536 each, 1 to 64 channels, at most 2147483647 samples (an extent of 0 "
		                 "counted as 1)");
	}

	TEST(ImageFileCorruption, MalformedHeaders)
	{
		for (const char* xml : {"", "<properties name=\"QXF\"><param", "<foo/>", "not xml at all",
		                        "<properties><property name=\"image\"><x/></property></properties>"})
		{
			const std::string error = decodeError(fileWithHeader(xml, 0));
			// rfind with position 0 checks that the message starts with "malformed header: ".
			EXPECT_EQ(error.rfind("malformed header: ", 0), 0u) << xml << " -> " << error;
		}
	}

	TEST_F(ImageFileFixture, EveryTruncationFails)
	{
		std::string bytes;
		ASSERT_TRUE(encodeImageSet(richSet(), bytes));
		// Each proper prefix of a valid encoding, from 0 bytes up to one byte short, must fail
		// with a message.
		for (std::size_t size = 0; size < bytes.size(); ++size)
		{
			std::string error;
			EXPECT_EQ(decodeImageSet(bytes.substr(0, size), &error), nullptr) << size;
			EXPECT_FALSE(error.empty()) << size;
		}

		// The same through the file reader, for a few sizes.
		const std::string path =
		    (std::filesystem::temp_directory_path() / ("qxf-truncated-" + std::to_string(::getpid()) + ".qxf")).string();
		// Empty, one byte short of the 8-byte prefix, 100 bytes, and one byte short of the whole
		// file. File errors must begin with the path.
		for (std::size_t size : {std::size_t(0), std::size_t(7), std::size_t(100), bytes.size() - 1})
		{
			std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(size));
			std::string error;
			EXPECT_EQ(readImageSet(path, &error), nullptr) << size;
			EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
		}
		std::filesystem::remove(path);
	}

	TEST_F(ImageFileFixture, RandomDamageNeverCrashesNorOverAllocates)
	{
		std::string bytes;
		ASSERT_TRUE(encodeImageSet(richSet(), bytes));
		std::uint32_t length = 0;
		// Reads the header length from the encoding, so edits can target the prefix and header
		// where most of the structure is.
		std::memcpy(&length, bytes.data() + 4, 4);
		const std::size_t headerEnd = 8 + length;

		LogCapture quiet;  // skipped components of damaged headers warn
		std::mt19937 random(20240611);
		int decoded = 0;
		for (int round = 0; round < 3000; ++round)
		{
			std::string damaged = bytes;
			const int edits = 1 + int(random() % 4);
			for (int e = 0; e < edits; ++e)
			{
				// Mostly the prefix and header, where the structure is.
				const std::size_t at = random() % 8 == 0 ? random() % damaged.size() : random() % headerEnd;
				// Four kinds of edit: a random byte, a digit, an inserted digit, or a deleted
				// byte. Digits keep numbers in the header numeric but change their values.
				switch (random() % 4)
				{
					case 0: damaged[at] = char(random()); break;
					case 1: damaged[at] = char('0' + random() % 10); break;
					case 2: damaged.insert(at, 1, char('0' + random() % 10)); break;
					default: damaged.erase(at, 1); break;
				}
			}
			std::string error;
			const auto set = decodeImageSet(damaged, &error);
			if (set)
			{
				++decoded;
				// A set that does decode may hold no more sample bytes than the damaged input, so
				// a damaged header cannot make the decoder allocate beyond the file.
				EXPECT_LE(sampleBytes(*set), damaged.size()) << "round " << round;
			}
			else
				EXPECT_FALSE(error.empty()) << "round " << round;
		}
		// Changes to sample bytes and to numbers in texts still decode.
		EXPECT_GT(decoded, 0);
	}

	TEST(ImageFileCorruption, NumbersInTheHeaderAreBoundByTheFile)
	{
		// Every numeric field replaced by extreme values: the decoder either refuses or stays
		// within the bytes it was given.
		const std::vector<std::string> values = {"0", "1", "-1", "64", "2147483647", "-2147483648", "4294967296",
		                                         "18446744073709551615", "nan", "1e308", ""};
		for (const char* key : {"pixelType", "channels", "width", "height", "slices", "offset", "length"})
			for (const std::string& value : values)
			{
				const std::string bytes =
				    fileWithHeader(header([&](Properties&, Properties& image) { image.setParam(key, value); }), 24);
				std::string error;
				const auto set = decodeImageSet(bytes, &error);
				if (set)
					EXPECT_LE(sampleBytes(*set), bytes.size()) << key << "=" << value;
				else
					EXPECT_FALSE(error.empty()) << key << "=" << value;
			}
	}
}
