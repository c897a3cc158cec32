/*
 * Runs the tool's "run" command end to end on small channel data and checks what it writes: the
 * beamformed image set, the PNG made from it, the exact text and exit code of each refusal, and
 * the CPU path of envelope detection and log compression for an image larger than a GL texture.
 * The helpers read results back. pngSize takes the size from a PNG header, pngGrey decodes a PNG
 * to grey levels, brightestPixel finds the peak of an int16 frame, and outputSize builds the
 * beamforming configuration that is written out and passed with --config.
 */
#include "ToolFixture.h"

#include <velquari/Lib/MemImage.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// Width and height from a PNG file's header.
		std::pair<int, int> pngSize(const std::string& path)
		{
			// The whole file is read, which is cheap for the small PNGs these tests write.
			const std::string bytes = readFile(path);
			// Width and height sit in bytes 16 to 23, so fewer than 24 bytes cannot hold them.
			// Bytes 1 to 3 of the PNG signature spell "PNG". Either failure gives {-1, -1}, which
			// no real size compares equal to.
			if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0)
				return {-1, -1};
			// Reads a big-endian 32-bit value. Each char goes through uint8_t first so that a byte
			// of 0x80 or more is not sign-extended into the higher bits.
			auto be32 = [&](std::size_t at) {
				return int((std::uint8_t(bytes[at]) << 24) | (std::uint8_t(bytes[at + 1]) << 16) |
				           (std::uint8_t(bytes[at + 2]) << 8) | std::uint8_t(bytes[at + 3]));
			};
			// The 8-byte signature, the 4-byte chunk length and the 4-byte "IHDR" type put the
			// width at offset 16 and the height at offset 20.
			return {be32(16), be32(20)};
		}

		/// Position (x, y) of the largest |sample| of slice 0 of an int16 image.
		std::pair<int, int> brightestPixel(const MemImage& image)
		{
			// The reference cast throws std::bad_cast when the image is not int16, so a wrong
			// pixel type fails the test instead of being misread.
			const auto& typed = dynamic_cast<const TypedImage<std::int16_t>&>(image);
			const ImageDescriptor& d = image.descriptor();
			std::pair<int, int> best{-1, -1};
			// Starting at -1 lets the first unmasked pixel win even when its value is 0. The
			// strict > keeps the first of equal peaks in row order. A frame that is all masked
			// gives {-1, -1}.
			int bestValue = -1;
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const int v = typed.at(x, y);
					// -32768 marks pixels outside the frame.
					if (v != -32768 && std::abs(v) > bestValue)
					{
						bestValue = std::abs(v);
						best = {x, y};
					}
				}
			return best;
		}

		/// The grey levels of an 8-bit greyscale PNG file, row by row; empty when it cannot be read.
		std::vector<std::uint8_t> pngGrey(const std::string& path, int& width, int& height)
		{
			// The simplified libpng API needs a zeroed png_image with its version set before
			// reading begins.
			png_image image{};
			image.version = PNG_IMAGE_VERSION;
			if (!png_image_begin_read_from_file(&image, path.c_str()))
				return {};
			// Asking for PNG_FORMAT_GRAY makes libpng convert whatever the file holds to one 8-bit
			// grey channel. PNG_IMAGE_SIZE then sizes the buffer for that format.
			image.format = PNG_FORMAT_GRAY;
			std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(image));
			// A row stride of 0 means tightly packed rows, so pixel (x, y) is at y * width + x.
			// width and height are set only on success, so callers start them at 0 and a failed
			// read shows as a size mismatch.
			if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr))
				return {};
			width = int(image.width);
			height = int(image.height);
			return grey;
		}

		Properties outputSize(int width, int height)
		{
			Properties config;
			// Sets the beamformer's output grid as (width, height), which becomes the frame's
			// columns and rows.
			config.setParam("outputSize", Eigen::Vector2i(width, height));
			return config;
		}
	}

	TEST_F(ToolTest, RunBeamformsAPointScattererEndToEnd)
	{
		const double depth = 5;
		const std::string input = writeSet(*smallChannelData({0, depth}), "channels.qxf");
		const std::string config = writeXml(outputSize(32, 64), "beamforming.xml");

		// The full id and the short name must both resolve to the same algorithm and give the same
		// result.
		for (const char* id : {"Quorvane.Beamforming", "Beamforming"})
		{
			SCOPED_TRACE(id);
			const std::string output = scratch.file(std::string(id) + ".qxf");
			const std::string png = scratch.file(std::string(id) + ".png");
			const RunResult r =
			    velquari({"run", id, "--input", input, "--config", config, "--output", output, "--png", png});
			ASSERT_EQ(r.exitCode, 0) << r.err;
			// Standard output names each written file once, the image set first and the PNG
			// second.
			EXPECT_EQ(r.out, "wrote " + output + "\nwrote " + png + "\n");
			EXPECT_NE(r.err.find("[progress] Beamforming: 1/1 (100%)\n"), std::string::npos) << r.err;

			std::string error;
			const auto result = readImageSet(output, &error);
			ASSERT_NE(result, nullptr) << error;
			ASSERT_EQ(result->size(), 1);
			ASSERT_NE(result->property("topDown"), nullptr);
			EXPECT_EQ(*result->property("topDown"), "true");
			const ImageDescriptor& d = result->get(0)->descriptor();
			EXPECT_EQ(d.width, 32);
			EXPECT_EQ(d.height, 64);
			EXPECT_EQ(d.pixelType, PixelType::Int16);
			EXPECT_NE(result->get(0)->components().byId("FrameAcquisition"), nullptr);

			// The frame spans the array laterally and 0 to the end depth axially, rows top-down.
			const auto [x, y] = brightestPixel(result->get(0)->mem());
			// The scatterer lies at lateral 0, the middle of the array, so the peak is expected
			// near column 15.5, the centre of columns 0 to 31, within 3 pixels.
			EXPECT_NEAR(x, 15.5, 3);
			// Rows run top-down from depth 0 to smallEndDepth, so the peak row is the scatterer's
			// share of that depth times the height.
			EXPECT_NEAR(y, depth / smallEndDepth * d.height, 3);

			EXPECT_EQ(pngSize(png), std::make_pair(32, 64));
		}
	}

	TEST_F(ToolTest, ThePngShowsDecibelsOfTheMagnitudeWithMaskedPixelsBlack)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string config = writeXml(outputSize(32, 64), "beamforming.xml");
		const std::string output = scratch.file("out.qxf");
		const std::string png = scratch.file("out.png");
		const RunResult r = velquari({"run", "Beamforming", "--input", input, "--config", config, "--output", output, "--png", png});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		const auto result = readImageSet(output);
		ASSERT_NE(result, nullptr);
		const auto& samples = dynamic_cast<const TypedImage<std::int16_t>&>(result->get(0)->mem());
		int width = 0, height = 0;
		const std::vector<std::uint8_t> grey = pngGrey(png, width, height);
		ASSERT_EQ(width, 32);
		ASSERT_EQ(height, 64);

		// 20 log10(|v| / max|v|) over [-60, 0] dB to [0, 255]; -32768 marks pixels outside the frame.
		double peak = 0;
		int masked = 0;
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				const int v = samples.at(x, y);
				masked += v == -32768;
				if (v != -32768)
					peak = std::max(peak, std::abs(double(v)));
			}
		ASSERT_GT(peak, 0);
		// Without masked pixels the black-mask rule below would go untested.
		EXPECT_GT(masked, 0) << "the test wants masked pixels";
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				const int v = samples.at(x, y);
				const int shown = grey[std::size_t(y * width + x)];
				if (v == -32768)
				{
					EXPECT_EQ(shown, 0) << "masked pixel " << x << ", " << y;
					continue;
				}
				// A zero sample is given -1000 dB so that it clamps to black instead of taking
				// log10(0).
				const double db = v == 0 ? -1000 : 20 * std::log10(std::abs(double(v)) / peak);
				// For example, a sample at the peak is 0 dB and maps to 255. A sample at a tenth
				// of the peak is -20 dB and maps to 40/60 * 255 = 170. Anything at -60 dB or below
				// maps to 0. The tolerance of 1 allows for rounding to 8 bits.
				const double expected = std::clamp((db + 60) / 60, 0.0, 1.0) * 255;
				EXPECT_NEAR(shown, expected, 1.0) << "pixel " << x << ", " << y << " value " << v;
			}
	}

	TEST_F(ToolTest, RunWithoutConfigurationOrPng)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		// --output before --input shows that options may come in any order.
		const RunResult r = velquari({"run", "Beamforming", "--output", output, "--input", input});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		EXPECT_EQ(r.out, "wrote " + output + "\n");
		EXPECT_TRUE(readImageSet(output));
		// Without --png no PNG is written next to the output.
		EXPECT_FALSE(std::filesystem::exists(scratch.file("out.png")));
	}

	TEST_F(ToolTest, RunErrors)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		const std::string garbage = writeText("not an image file", "garbage.qxf");
		const std::string badXml = writeText("<properties><param name=\"outputSize\">", "bad.xml");

		// A set that is not channel data: no acquisition, modality 0.
		SharedImageSet plain;
		plain.setKind(1);
		plain.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4))));
		const std::string plainPath = writeSet(plain, "plain.qxf");

		// Channel data of 8-bit samples: offered to the beamformer, which then refuses the image.
		auto bytes = smallChannelData({0, 5});
		ImageDescriptor d = bytes->get(0)->descriptor();
		d.pixelType = PixelType::UInt8;
		bytes->get(0)->assign(MemImage::create(d));
		const std::string bytesPath = writeSet(*bytes, "uint8.qxf");

		struct Case
		{
			std::string name;
			std::vector<std::string> arguments;
			int exitCode;
			std::string message;
		};
		// Exit codes by kind: 2 for usage, 3 for reading or writing files, 4 for an unknown
		// algorithm, 5 for data the algorithm does not accept, 1 for a failing algorithm and 6 for
		// plug-ins. Each message is matched as a substring, and some cases give only a prefix, as
		// after "cannot read the image set".
		const std::vector<Case> cases = {
		    {"no command", {}, 2, "velquari: no command given\nRun \"velquari --help\""},
		    {"unknown command", {"frobnicate"}, 2,
		     "velquari: unknown command \"frobnicate\"; the commands are algorithms, component, info, recover, run, stream and gui\n"},
		    {"no output", {"run", "Beamforming", "--input", input}, 2, "velquari: --output is required\n"},
		    {"no input", {"run", "Beamforming", "--output", output}, 2, "velquari: --input is required\n"},
		    {"no id", {"run", "--input", input, "--output", output}, 2, "velquari: ID is required\n"},
		    {"two ids without then", {"run", "Beamforming", "Beamforming", "--input", input, "--output", output}, 2,
		     "velquari: algorithms \"Beamforming\" and \"Beamforming\" must be joined by \"then\"\n"},
		    {"unknown option", {"run", "Beamforming", "--input", input, "--output", output, "--speed", "2"}, 2,
		     "velquari: command \"run\" does not take: --speed\n"},
		    // A misspelt option is named, not the one it leaves missing.
		    {"misspelt output", {"run", "Beamforming", "--input", input, "--ouptut", output}, 2,
		     "velquari: command \"run\" does not take: --ouptut\n"},
		    {"misspelt output with its value", {"run", "Beamforming", "--input", input, "--ouptut=" + output}, 2,
		     "velquari: command \"run\" does not take: --ouptut=" + output + "\n"},
		    {"misspelt input", {"run", "Beamforming", "--inptu", input, "--output", output}, 2,
		     "velquari: command \"run\" does not take: --inptu\n"},
		    {"missing value", {"run", "Beamforming", "--output", output, "--input"}, 2,
		     "velquari: --input: 1 required FILE missing\n"},
		    {"repeated option", {"run", "Beamforming", "--input", input, "--input", input, "--output", output}, 2,
		     "velquari: --input: At Most 1 required but received 2\n"},
		    {"unknown algorithm", {"run", "Nope", "--input", input, "--output", output}, 4,
		     "velquari: unknown algorithm \"Nope\"; run \"velquari algorithms\" for the list\n"},
		    {"ids are case-sensitive", {"run", "quorvane.beamforming", "--input", input, "--output", output}, 4,
		     "velquari: unknown algorithm \"quorvane.beamforming\""},
		    {"missing input", {"run", "Beamforming", "--input", scratch.file("none.qxf"), "--output", output}, 3,
		     "velquari: cannot read the image set \"" + scratch.file("none.qxf") + "\": "},
		    {"malformed input", {"run", "Beamforming", "--input", garbage, "--output", output}, 3,
		     "velquari: cannot read the image set \"" + garbage + "\": "},
		    {"malformed configuration", {"run", "Beamforming", "--input", input, "--config", badXml, "--output", output}, 3,
		     "velquari: cannot read the configuration \"" + badXml + "\": "},
		    {"incompatible data", {"run", "Beamforming", "--input", plainPath, "--output", output}, 5,
		     "velquari: algorithm \"Quorvane.Beamforming\" does not accept the data in \"" + plainPath +
		         "\" (image set of kind 1, modality 0, 1 image(s)); it takes channel data: an image set of modality 4 with a "
		         "FrameAcquisition and a ChannelDataLayout (on the set, for all its images); sdk/Lib/ImageFileFormat.md "
		         "shows how tools/qxf.py makes one from a numpy array\n"},
		    {"algorithm fails", {"run", "Beamforming", "--input", bytesPath, "--output", output}, 1,
		     "[ERROR] BeamformingAlgorithm: Error while beamforming image 0 of 1\n"
		     "velquari: algorithm \"Quorvane.Beamforming\" failed with status 1; see the log above for the reason\n"},
		    {"output in a missing folder", {"run", "Beamforming", "--input", input, "--output", scratch.file("no/dir/out.qxf")}, 3,
		     "velquari: cannot write the image set \"" + scratch.file("no/dir/out.qxf") + "\": the folder \"" +
		         scratch.file("no/dir") + "\" does not exist\n"},
		    {"output is a folder", {"run", "Beamforming", "--input", input, "--output", scratch.file("")}, 3,
		     "velquari: cannot write the image set \"" + scratch.file("") + "\": it is a folder\n"},
		    {"output without a file name", {"run", "Beamforming", "--input", input, "--output", ""}, 3,
		     "velquari: cannot write the image set \"\": the path names no file\n"},
		    {"png in a missing folder",
		     {"run", "Beamforming", "--input", input, "--output", output, "--png", scratch.file("no/dir/out.png")}, 3,
		     "velquari: cannot write the PNG image \"" + scratch.file("no/dir/out.png") + "\": the folder \"" +
		         scratch.file("no/dir") + "\" does not exist\n"},
		    {"plug-in missing", {"--plugin", scratch.file("none.so"), "run", "Beamforming", "--input", input, "--output", output}, 6,
		     "velquari: cannot load the plug-in: \"" + scratch.file("none.so") + "\" does not exist\n"},
		    {"not a library", {"--plugin", garbage, "algorithms"}, 6,
		     "velquari: cannot load the plug-in: \"" + garbage + "\" is no shared library (it has no ELF header)\n"},
		    {"plug-in is a folder", {"--plugin", scratch.file(""), "algorithms"}, 6,
		     "velquari: cannot load the plug-in: \"" + scratch.file("") + "\" is a folder\n"},
		    {"plug-in for another host", {"--plugin", TEST_PLUGIN_OTHER_HOST, "algorithms"}, 6,
		     "velquari: cannot load the plug-in: Plug-in '" + std::string(TEST_PLUGIN_OTHER_HOST) +
		         "' was built for host version '4.5.01', this host is version '4.5.0'\n"},
		    {"plug-in init fails", {"--plugin", TEST_PLUGIN_INIT_FAILS, "algorithms"}, 6,
		     "velquari: the plug-in \"Test.Plugin\" failed to initialise (init returned 42)\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
			// No failure writes anything to standard output.
			EXPECT_EQ(r.out, "");
			// The same output path serves every case, so this checks that no case creates it, not
			// even partly.
			EXPECT_FALSE(std::filesystem::exists(output));
			// Output paths are checked before anything is computed.
			if (c.exitCode != 1)
			{
				EXPECT_EQ(r.err.find("[progress]"), std::string::npos) << r.err;
			}
		}
	}
}

namespace Velquari::Tool::Testing
{
	// Real acquisitions (128 channels x 2600 samples x events) do not fit a GL texture: envelope
	// detection and log compression run on the CPU and give the values of the GL path.
	TEST_F(ToolTest, EnvelopeDetectionAndLogCompressionOfAnImagePastTheTextureLimits)
	{
		// One channel of 128 x 2600 x 3 floats, the size of a real acquisition.
		const ImageDescriptor d(PixelType::Float, 128, 2600, 3, 1);
		auto mem = MemImage::create(d);
		auto* f = static_cast<float*>(mem->data());
		for (std::size_t i = 0; i < d.pixelCount(); ++i)
			f[i] = float(std::sin(0.37 * double(i)) * (1.0 + double(i % 13)));
		SharedImageSet set;
		set.setModality(4);
		set.add(std::make_shared<SharedImage>(std::move(mem)));
		// The set's kind is derived from its images after adding them.
		set.setKind(set.kindOfImages());
		const std::string input = writeSet(set, "rf.qxf");
		// Both algorithms must return UInt8 of the input's dimensions. Only log compression has
		// its values checked here.
		for (const char* id : {"Quorvane.LogCompression", "Quorvane.EnvelopeDetection"})
		{
			SCOPED_TRACE(id);
			const std::string output = scratch.file("out.qxf");
			const RunResult r = velquari({"run", id, "--input", input, "--output", output});
			ASSERT_EQ(r.exitCode, 0) << r.err;
			std::string error;
			const auto result = readImageSet(output, &error);
			ASSERT_TRUE(result) << error;
			ASSERT_EQ(result->size(), 1);
			const MemImage& image = result->get(0)->mem();
			EXPECT_EQ(image.descriptor().dimensions(), d.dimensions());
			EXPECT_EQ(image.descriptor().pixelType, PixelType::UInt8);
			if (std::string(id) == "Quorvane.LogCompression")
			{
				// 8-bit levels of 50 dB below 1, as written out: (20 log10 |v| + 50) * 255 / 50.
				const auto* b = static_cast<const std::uint8_t*>(image.data());
				// Every 4099th sample is checked, about 240 of the 998400, spread across all rows
				// and slices.
				for (std::size_t i = 0; i < d.pixelCount(); i += 4099)
				{
					// The small floor keeps log10 finite for a zero sample. Such a sample clamps
					// to -50 dB and so to level 0.
					const double magnitude = std::max(std::abs(double(f[i])), 1.1754944e-37);
					const double db = std::clamp(20.0 * std::log10(magnitude), -50.0, 0.0);
					// For example, |v| = 0.1 is -20 dB and maps to 30 * 255 / 50 = 153. Values of
					// 1 or more clamp to 0 dB and 255. The 0.5 allows for rounding to an integer
					// level.
					EXPECT_NEAR(b[i], (db + 50.0) * 255.0 / 50.0, 0.5 + 1e-3) << "pixel " << i;
				}
			}
		}
	}
}
