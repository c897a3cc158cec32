/*
 * Measures the tool's peak memory on image files whose header describes many images, or gigabytes
 * of samples, while the files take little disk. A file is written by hand as the bytes QXF1, a
 * 32-bit header length in native order, the XML header, zero padding to a multiple of 64, then the
 * data. repeatedImages rewrites a real beamformed file's header so that its first image repeats
 * end to end. firstSamples copies that image's bytes, and writeSparseFile lays header and samples
 * down. Each test compares the peak for many images with that for few.
 */
#include "ToolFixture.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		/// Writes a file of `header` and, after it, `dataBytes` bytes that start with `samples` and
		/// are then a hole (no disk taken).
		void writeSparseFile(const std::string& path, const Properties& header, std::uint64_t dataBytes,
		                     const std::string& samples = {})
		{
			const std::string xml = header.toXml();
			const std::uint32_t length = std::uint32_t(xml.size());
			// Rounds the end of magic, length and XML up to 64. A 100-byte XML gives (8 + 100 +
			// 63) / 64 * 64 = 128.
			const std::uint64_t dataStart = (8 + xml.size() + 63) / 64 * 64;
			{
				std::ofstream out(path, std::ios::binary);
				out << "QXF1";
				out.write(reinterpret_cast<const char*>(&length), 4);
				out << xml;
				out << std::string(dataStart - 8 - xml.size(), '\0') << samples;
			}
			// Extends, or cuts back, the file to its full length without writing, so the tool sees
			// `dataBytes` of data of which only the leading samples were written.
			fs::resize_file(path, dataStart + dataBytes);
		}

		/// The samples of the first image of `path`, written at the start of its data.
		std::string firstSamples(const std::string& path, std::uint64_t length)
		{
			const std::string bytes = readFile(path);
			std::uint32_t headerLength = 0;
			std::memcpy(&headerLength, bytes.data() + 4, 4);
			// Same 64-byte rounding as writeSparseFile, to find where the data starts.
			return bytes.substr((8 + headerLength + 63) / 64 * 64, length);
		}

		/// The header of `path`, whose image blocks are replaced by `images` copies of its first one,
		/// each a length further.
		Properties repeatedImages(const std::string& path, int images, std::uint64_t& length)
		{
			const std::string bytes = readFile(path);
			std::uint32_t headerLength = 0;
			std::memcpy(&headerLength, bytes.data() + 4, 4);
			const std::unique_ptr<Properties> header = Properties::fromXml(bytes.substr(8, headerLength));
			EXPECT_NE(header, nullptr);
			const Properties image = *header->subProperties("image");
			header->deleteSubProperty("image");
			// A missing length reads as 0, which makes every offset 0.
			length = std::stoull(image.paramText("length").value_or("0"));
			for (int i = 0; i < images; ++i)
				header->addSubProperties("image", image)->setParam("offset", std::to_string(length * std::uint64_t(i)));
			return *header;
		}
	}

	TEST_F(ToolTest, InfoOfAFileOfManyEmptyImagesTakesAFewTimesItsHeader)
	{
		// Images of 0 x 0 with length 0 carry no data, so each file is its header alone and the
		// cost measured is that of the header.
		const auto headerOf = [](int images) {
			Properties root("QXF");
			root.setParam("version", 1);
			root.setParam("kind", 3);
			root.setParam("modality", 0);
			Properties image("image");
			image.setParam("pixelType", 5122);
			image.setParam("width", 0);
			image.setParam("height", 0);
			image.setParam("offset", "0");
			image.setParam("length", "0");
			for (int i = 0; i < images; ++i)
				root.addSubProperties("image", image);
			return root;
		};
		const std::string few = scratch.file("few.qxf");
		const std::string many = scratch.file("many.qxf");
		writeSparseFile(few, headerOf(10), 0);
		writeSparseFile(many, headerOf(200000), 0);
		const RunResult small = velquari({"info", few});
		const RunResult large = velquari({"info", many});
		ASSERT_EQ(large.exitCode, 0) << large.err;
		// The last of the 200000 images must be listed.
		EXPECT_NE(large.out.find("\nimage 199999: int16, 1 channel, 0 x 0 x 1, "), std::string::npos);
		// A tree of the whole header took ten times its size.
		const long headerKilobytes = long(fs::file_size(many) / 1024);
		// Subtracting the 10-image run removes the tool's fixed cost, leaving what the extra
		// 199990 image blocks took.
		EXPECT_LT(large.peakKilobytes - small.peakKilobytes, 4 * headerKilobytes)
		    << "peak " << large.peakKilobytes << " KiB, " << small.peakKilobytes << " KiB for 10 images, header "
		    << headerKilobytes << " KiB";
	}

	TEST_F(ToolTest, AlgorithmsAndEnvelopeConfigReadOneImageOfAFileOfMany)
	{
		const std::string channels = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		Properties beamforming("Beamforming");
		beamforming.setParam("outputSize", Eigen::Vector2i(512, 4096));
		const std::string config = writeXml(beamforming, "beamforming.xml");
		const std::string beamformed = scratch.file("beamformed.qxf");
		// An output of 512 x 4096 makes an image whose length is then required to be 4 MiB.
		const RunResult bf = velquari({"run", "Beamforming", "--config", config, "--input", channels, "--output", beamformed});
		ASSERT_EQ(bf.exitCode, 0) << bf.err;

		// 1000 images of 4 MiB, about 10 KB on disk.
		std::uint64_t length = 0;
		const std::string one = scratch.file("one.qxf");
		const std::string many = scratch.file("many.qxf");
		const Properties oneImage = repeatedImages(beamformed, 1, length);
		ASSERT_EQ(length, 4u << 20);
		const std::string samples = firstSamples(beamformed, length);
		writeSparseFile(one, oneImage, length, samples);
		// 1000 images of 4 MiB make about 4 GB of data, all but the first image a hole.
		writeSparseFile(many, repeatedImages(beamformed, 1000, length), 1000 * length, samples);

		// Runs both readers on one input, checks that each succeeds (the listing must mention
		// dynamicRange), and returns their peaks in KiB.
		const auto peaks = [&](const std::string& input) {
			const RunResult algorithms = velquari({"algorithms", "EnvelopeDetection", "--input", input});
			EXPECT_EQ(algorithms.exitCode, 0) << algorithms.err;
			EXPECT_NE(algorithms.out.find("dynamicRange"), std::string::npos) << algorithms.out;
			const RunResult envelope = run(ENVELOPE_CONFIG, {input, scratch.file("envelope.xml")}, scratch);
			EXPECT_EQ(envelope.exitCode, 0) << envelope.err;
			return std::pair{algorithms.peakKilobytes, envelope.peakKilobytes};
		};
		const auto [algorithmsOne, envelopeOne] = peaks(one);
		const auto [algorithmsMany, envelopeMany] = peaks(many);
		// Reading every image took 4 GB.
		EXPECT_LT(algorithmsMany - algorithmsOne, 64 * 1024) << algorithmsMany << " KiB against " << algorithmsOne;
		EXPECT_LT(envelopeMany - envelopeOne, 64 * 1024) << envelopeMany << " KiB against " << envelopeOne;
	}
}
