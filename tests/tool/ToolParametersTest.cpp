/*
 * Tests how the velquari tool checks configuration values and how it lists parameters, by running
 * the tool on small files it writes into the scratch folder. Each test writes channel data and an
 * XML configuration through the fixture's helpers, runs the tool with velquari(), and compares the
 * exit code, stderr and stdout, and whether an output file was made. The helper configuration()
 * builds the parameters from text, so unreadable and out-of-range values reach the tool exactly as
 * written. The cases cover range limits, values given in megahertz or hertz, a configuration meant
 * for another algorithm, an OpenGL size limit, a result with no valid pixel, and the "algorithms"
 * command.
 */
#include "ToolFixture.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Image.h>
#include <velquari/Lib/MemImage.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// A configuration of the given parameter texts; for the beamformer with a small output, for speed.
		Properties configuration(const std::vector<std::pair<std::string, std::string>>& values,
		                         const std::string& algorithm = "Beamforming")
		{
			// For Beamforming, outputSize is set first to 16 x 16; a pair that also sets
			// outputSize is applied after it, and the expected messages show its value is the one
			// used.
			Properties config;
			if (algorithm == "Beamforming")
				config.setParam("outputSize", Eigen::Vector2i(16, 16));
			// Every value is set as text, so the tool's own parsing decides whether it reads.
			for (const auto& [key, text] : values)
				config.setParam(key, text);
			return config;
		}

		// The allowed-values text for beamformerType, shared by the refusal cases and the
		// parameter listing so that both compare against the same string.
		const std::string kBeamformerTypes = "0 to 5 (0 Unweighted Das, 1 Hamming Das, 2 Tukey Das, "
		                                     "3 Debug: Aperture Size, 4 Debug: Aperture Start, 5 Debug: ApertureEnd)";
	}

	// Each case writes one configuration and expects exit code 3, a message listing every refused
	// value with what is allowed, no stdout and no output file.
	TEST_F(ToolTest, RunRefusesUnreadableAndOutOfRangeValuesNamingWhatIsAllowed)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		struct Case
		{
			std::string algorithm;
			std::vector<std::pair<std::string, std::string>> values;
			std::string lines;  ///< after "was not accepted by ID:"
		};
		// Two kinds of refusal appear. Text that does not parse is reported as "does not read as"
		// plus the type; a parsed value outside its range is reported as "is outside the allowed
		// range". "nan" and "inf" parse as numbers and fail only the range check, while "1.5" does
		// not parse as an enumeration and "32" gives one integer where outputSize needs two.
		const std::vector<Case> cases = {
		    {"Beamforming", {{"fNumber", "abc"}}, "\n  fNumber: \"abc\" does not read as a number; allowed: 0.1 to 4"},
		    {"Beamforming", {{"fNumber", "-1"}}, "\n  fNumber: -1 is outside the allowed range: 0.1 to 4"},
		    {"Beamforming", {{"fNumber", "0.0999"}}, "\n  fNumber: 0.0999 is outside the allowed range: 0.1 to 4"},
		    {"Beamforming", {{"fNumber", "nan"}}, "\n  fNumber: nan is outside the allowed range: 0.1 to 4"},
		    {"Beamforming", {{"outputValueScaling", "inf"}}, "\n  outputValueScaling: inf is outside the allowed range: 0 to 10"},
		    {"Beamforming", {{"beamformerType", "6"}}, "\n  beamformerType: 6 is outside the allowed range: " + kBeamformerTypes},
		    {"Beamforming", {{"beamformerType", "1.5"}},
		     "\n  beamformerType: \"1.5\" does not read as an enumeration; allowed: " + kBeamformerTypes},
		    {"Beamforming", {{"coherentCompounding", "yes"}},
		     "\n  coherentCompounding: \"yes\" does not read as a bool; allowed: true, false, 1 or 0"},
		    {"Beamforming", {{"outputSize", "32"}}, "\n  outputSize: \"32\" does not read as 2 integers; allowed: 1 to 65536"},
		    {"Beamforming", {{"outputSize", "512 100000001"}},
		     "\n  outputSize: 512 100000001 is outside the allowed range: 1 to 65536"},
		    {"ChannelDataFilter", {{"filterLength", "2147483647"}},
		     "\n  filterLength: 2147483647 is outside the allowed range: 1 to 65535"},
		    {"ChannelDataFilter", {{"filterLength", "0"}}, "\n  filterLength: 0 is outside the allowed range: 1 to 65535"},
		    // Every refused value is named, in the file's order.
		    {"Beamforming", {{"fNumber", "-1"}, {"outputValueScaling", "x"}},
		     "\n  fNumber: -1 is outside the allowed range: 0.1 to 4"
		     "\n  outputValueScaling: \"x\" does not read as a number; allowed: 0 to 10"},
		    {"IqDemodulation", {{"samplingFrequency", "300"}},
		     "\n  samplingFrequency: 300 is outside the allowed range: 0.01 to 200 MHz"},
		    {"IqDemodulation", {{"decimationFactor", "0"}}, "\n  decimationFactor: 0 is outside the allowed range: 1 to 20"},
		    // Above the MHz range a value is hertz: 60 Hz lies below the range.
		    {"IqDemodulation", {{"demodulationFrequency", "60"}},
		     "\n  demodulationFrequency: 60 is outside the allowed range: 0.01 to 50 MHz"},
		    {"IqDemodulation", {{"demodulationFrequency", "50000001"}},
		     "\n  demodulationFrequency: 50000001 is outside the allowed range: 0.01 to 50 MHz"},
		    // Taken in single precision: positive and finite there.
		    {"EnvelopeDetection", {{"referenceAmplitude", "1e308"}},
		     "\n  referenceAmplitude: 1e308 is outside the allowed range: 1e-37 to 1e38"},
		    {"EnvelopeDetection", {{"referenceAmplitude", "0"}}, "\n  referenceAmplitude: 0 is outside the allowed range: 1e-37 to 1e38"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.lines);
			// Each case writes over the same config.xml.
			const std::string config = writeXml(configuration(c.values, c.algorithm), "config.xml");
			const RunResult r = velquari({"run", c.algorithm, "--input", input, "--config", config, "--output", output});
			EXPECT_EQ(r.exitCode, 3);
			// The case names the algorithm by its short id, but the message gives it with the
			// "Quorvane." prefix.
			EXPECT_EQ(r.err, "velquari: the configuration \"" + config + "\" was not accepted by Quorvane." + c.algorithm +
			                     ":" + c.lines + "\n");
			EXPECT_EQ(r.out, "");
			EXPECT_FALSE(std::filesystem::exists(output));
		}
	}

	// Both ends of each range are inclusive: fNumber 0.1 and 4 and beamformerType 0 and 5 run with
	// exit code 0 and no warning.
	TEST_F(ToolTest, RunTakesValuesAtTheEndsOfTheRange)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		for (const auto& values : std::vector<std::vector<std::pair<std::string, std::string>>>{
		         {{"fNumber", "0.1"}, {"outputValueScaling", "0.5"}, {"beamformerType", "0"}},
		         {{"fNumber", "4"}, {"beamformerType", "5"}, {"coherentCompounding", "0"}}})
		{
			const std::string config = writeXml(configuration(values), "config.xml");
			const RunResult r = velquari({"run", "Beamforming", "--input", input, "--config", config, "--output", output});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.err.find("[WARNING]"), std::string::npos) << r.err;
		}
	}

	TEST_F(ToolTest, RunTakesIqFrequenciesInMegahertzAndConfigurationsInHertzAlike)
	{
		const auto channels = smallChannelData({0, 5});
		const std::string input = writeSet(*channels, "channels.qxf");
		// Reads the image as signed 16-bit samples over pixels times channels and returns the
		// largest absolute value.
		const auto peak = [](const MemImage& image) {
			const auto* p = static_cast<const std::int16_t*>(image.data());
			const std::size_t n = image.descriptor().pixelCount() * std::size_t(image.descriptor().channels);
			int most = 0;
			for (std::size_t i = 0; i < n; ++i)
				most = std::max(most, std::abs(int(p[i])));
			return most;
		};
		std::vector<std::unique_ptr<SharedImageSet>> results;
		// The same frequencies in both forms: 20000000 lies above the 0.01 to 200 MHz range and so
		// is taken as hertz, which is 20 MHz, and 4000000 gives 4 MHz in the same way.
		for (const auto& [fs, fd] : {std::pair{"20", "4"}, std::pair{"20000000", "4000000"}})
		{
			SCOPED_TRACE(fd);
			const std::string config =
			    writeXml(configuration({{"samplingFrequency", fs}, {"demodulationFrequency", fd}}, "IqDemodulation"),
			             "config.xml");
			// Each form writes its own file, so that both results can be compared after the loop.
			const std::string output = scratch.file(std::string("iq-") + fd + ".qxf");
			const RunResult r = velquari({"run", "IqDemodulation", "--input", input, "--config", config, "--output", output});
			ASSERT_EQ(r.exitCode, 0) << r.err;
			results.push_back(readImageSet(output));
			ASSERT_NE(results.back(), nullptr);
			// The echoes' envelope, not a filter cut off at a few hertz.
			EXPECT_GT(peak(results.back()->get(0)->mem()), peak(channels->get(0)->mem()) / 4);
		}
		// Equal descriptors and identical bytes show that the megahertz and hertz forms give the
		// same IQ image.
		const MemImage& mhz = results[0]->get(0)->mem();
		const MemImage& hz = results[1]->get(0)->mem();
		ASSERT_EQ(mhz.descriptor(), hz.descriptor());
		EXPECT_EQ(std::memcmp(mhz.data(), hz.data(), mhz.byteSize()), 0);
	}

	// 50 MHz lies inside its own range of 0.01 to 50 MHz, so only the cross-check against half the
	// 20 MHz sampling frequency (10 MHz) refuses it; that refusal comes from the algorithm, with
	// exit code 1, not from the value check, which uses 3.
	TEST_F(ToolTest, RunRefusesADemodulationFrequencyAtOrAboveHalfTheSamplingFrequency)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("iq.qxf");
		const std::string config = writeXml(
		    configuration({{"samplingFrequency", "20"}, {"demodulationFrequency", "50"}}, "IqDemodulation"), "config.xml");
		const RunResult r = velquari({"run", "IqDemodulation", "--input", input, "--config", config, "--output", output});
		EXPECT_EQ(r.exitCode, 1);
		EXPECT_NE(r.err.find("[ERROR] IqDemodulationAlgorithm: The demodulation frequency of 50 MHz is not below half "
		                     "the sampling frequency of 20 MHz: such a carrier aliases onto a lower one and the IQ "
		                     "image is no envelope of the echoes; set \"demodulationFrequency\" below 10 MHz\n"),
		          std::string::npos)
		    << r.err;
		EXPECT_FALSE(std::filesystem::exists(output));
	}

	TEST_F(ToolTest, RunWarnsOfUnknownKeysAndBlocksAndGoesOn)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		// "fnumber" differs from "fNumber" only in case and is reported as unknown, so keys are
		// matched with case intact.
		Properties config = configuration({{"fnumber", "2"}});
		config.addSubProperties("extra")->setParam("a", 1);
		const std::string path = writeXml(config, "config.xml");
		// The "--name=value" form works as well.
		const RunResult r = velquari({"run", "Beamforming", "--input=" + input, "--config=" + path, "--output=" + output});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		EXPECT_EQ(r.out, "wrote " + output + "\n");
		EXPECT_NE(r.err.find("[WARNING] velquari: the configuration \"" + path +
		                     "\" sets \"fnumber\", which is no parameter of Quorvane.Beamforming; it is ignored\n"),
		          std::string::npos)
		    << r.err;
		EXPECT_NE(r.err.find("[WARNING] velquari: the configuration \"" + path +
		                     "\" has a block \"extra\", which Quorvane.Beamforming does not read; it is ignored\n"),
		          std::string::npos)
		    << r.err;
		// The known key was applied.
		const auto result = readImageSet(output);
		ASSERT_NE(result, nullptr);
		// A width of 16 shows that the configuration's outputSize was applied despite the ignored
		// entries.
		EXPECT_EQ(result->get(0)->descriptor().width, 16);
	}

	TEST_F(ToolTest, RunAndStreamRefuseABeamformedSideBeyondThisMachinesOpenGlLimit)
	{
		int most = 0;
		// The largest 2D image side is queried inside an OpenGL context run by runWithOpenGL.
		GL::runWithOpenGL([&] { most = GL::Image::maxSide2d(); });
		// If the limit is 65536 or more, one pixel beyond it already lies outside outputSize's
		// range of 1 to 65536, so the range message would come first and this check cannot be
		// reached.
		if (most >= 65536)
			GTEST_SKIP() << "OpenGL holds images of " << most << " pixels per side here";
		const std::string limit = std::to_string(most);
		// One row beyond the limit; for example, a limit of 16384 gives 16385.
		const std::string rows = std::to_string(most + 1);

		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		const std::string config = writeXml(configuration({{"outputSize", "128 " + rows}}), "config.xml");
		const RunResult run = velquari({"run", "Beamforming", "--input", input, "--config", config, "--output", output});
		EXPECT_EQ(run.exitCode, 3);
		// run logs the algorithm's error first, then its own refusal that points to that log, with
		// exit code 3.
		EXPECT_EQ(run.err, "[ERROR] BeamformingAlgorithm: \"outputSize\" is 128 x " + rows +
		                       ", beyond this machine's OpenGL limit of " + limit +
		                       " pixels per side (the sampling position map is an OpenGL image of the output's size): "
		                       "give at most 128 x " + limit + "\nvelquari: the configuration \"" + config +
		                       "\" was not accepted by Quorvane.Beamforming (see the log above)\n");
		EXPECT_FALSE(std::filesystem::exists(output));

		const std::string png = scratch.file("bmode.png");
		// stream refuses the same size at its --rows argument, with exit code 2, before anything
		// is beamformed.
		const RunResult stream = velquari({"stream", "--frames", "1", "--rows", rows, "--png", png});
		EXPECT_EQ(stream.exitCode, 2);
		EXPECT_EQ(stream.err, "velquari: --rows: " + rows + " is beyond this machine's OpenGL limit of " + limit +
		                          " pixels per side (the beamformer's sampling position map is an OpenGL image of the "
		                          "beamformed size): give at most " + limit + "\n");
		EXPECT_FALSE(std::filesystem::exists(png));
	}

	TEST_F(ToolTest, RunRefusesAnotherAlgorithmsConfiguration)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		// What envelope-config writes.
		const auto envelope = [](const std::string& root) {
			Properties p(root);
			p.setParam("samplingFrequency", 40.0);
			p.setParam("demodulationFrequency", 5.0);
			p.setParam("dynamicRange", 50.0);
			p.setParam("referenceAmplitude", 1000.0);
			return p;
		};
		Properties blockOnly;
		blockOnly.addSubProperties("extra")->setParam("a", 1);
		Properties mixed = envelope("EnvelopeDetection");
		mixed.setParam("outputSize", Eigen::Vector2i(16, 16));
		// The "{}" is filled in with fmt::format; since the string is not a compile-time literal,
		// it is passed through fmt::runtime.
		const std::string another = "\" is named \"{}\", a configuration of Quorvane.EnvelopeDetection, not of "
		                            "Quorvane.Beamforming: give each algorithm its own (\"velquari algorithms "
		                            "Quorvane.Beamforming\" lists its parameters)\n";
		const std::string none = "\" sets nothing that Quorvane.Beamforming reads: is it another algorithm's? "
		                         "(\"velquari algorithms Quorvane.Beamforming\" lists its parameters)\n";
		// Named cases are refused because of the name alone; unnamed cases and those named after
		// no algorithm are refused only when no key or block is one that Beamforming reads.
		const struct
		{
			const char* name;
			Properties config;
			std::string after;  ///< the message after the path
		} cases[] = {
		    {"named by short id", envelope("EnvelopeDetection"), fmt::format(fmt::runtime(another), "EnvelopeDetection")},
		    {"named by full id", envelope("Quorvane.EnvelopeDetection"), fmt::format(fmt::runtime(another), "Quorvane.EnvelopeDetection")},
		    // The name wins over keys the two share.
		    {"named another, with a key of this one", mixed, fmt::format(fmt::runtime(another), "EnvelopeDetection")},
		    {"unnamed, no key of this one", envelope(""), none},
		    {"named after nothing, no key of this one", envelope("settings"), none},
		    {"blocks only, none of this one", blockOnly, none},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::string path = writeXml(c.config, "config.xml");
			const RunResult r = velquari({"run", "Beamforming", "--input", input, "--config", path, "--output", output});
			EXPECT_EQ(r.exitCode, 3);
			// Refused at once, without a warning per key.
			EXPECT_EQ(r.err, "velquari: the configuration \"" + path + c.after);
			EXPECT_FALSE(std::filesystem::exists(output));
		}

		// Its own configuration, empty or named after it, runs.
		for (const char* root : {"", "Beamforming", "Quorvane.Beamforming", "settings"})
		{
			SCOPED_TRACE(root);
			Properties own = *root == 0 ? Properties() : configuration({});
			own.setName(root);
			const std::string path = writeXml(own, "config.xml");
			const RunResult r = velquari({"run", "Beamforming", "--input", input, "--config", path, "--output", output});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.err.find("[WARNING] velquari"), std::string::npos) << r.err;
			// Removed so that each root's run starts without an output present.
			std::filesystem::remove(output);
		}
	}

	TEST_F(ToolTest, RunReportsAResultWithoutAValidPixelAndWritesNothing)
	{
		// Float channel data that is NaN throughout beamforms to NaN throughout.
		auto set = smallChannelData({0, 5});
		// The first image keeps its descriptor except for the pixel type, and its data is replaced
		// by floats, every one a quiet NaN across pixels times channels.
		ImageDescriptor d = set->get(0)->descriptor();
		d.pixelType = PixelType::Float;
		auto nan = std::make_unique<TypedImage<float>>(d);
		std::fill_n(static_cast<float*>(nan->data()), d.pixelCount() * std::size_t(d.channels),
		            std::numeric_limits<float>::quiet_NaN());
		set->get(0)->assign(std::move(nan));
		const std::string input = writeSet(*set, "nan.qxf");
		const std::string config = writeXml(configuration({}), "config.xml");
		const std::string output = scratch.file("out.qxf");
		const std::string png = scratch.file("out.png");

		const RunResult r =
		    velquari({"run", "Beamforming", "--input", input, "--config", config, "--output", output, "--png", png});
		// A result with no valid pixel ends with exit code 1, and neither the image set nor the
		// PNG is written.
		EXPECT_EQ(r.exitCode, 1);
		const std::string message = "velquari: algorithm \"Quorvane.Beamforming\" produced image 0 of 1 without a single "
		                            "valid pixel (all NaN or masked); nothing written\n";
		// This check comes first so that the suffix start below cannot wrap around when stderr is
		// shorter than the message.
		ASSERT_GE(r.err.size(), message.size());
		// Only the end of stderr is compared, so log lines before the message are allowed.
		EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(std::filesystem::exists(output));
		EXPECT_FALSE(std::filesystem::exists(png));
	}

	TEST_F(ToolTest, AlgorithmsIdListsTheParameters)
	{
		const RunResult beamforming = velquari({"algorithms", "Quorvane.Beamforming"});
		EXPECT_EQ(beamforming.exitCode, 0) << beamforming.err;
		// One tab-separated line per parameter: name, type, default and allowed values.
		EXPECT_EQ(beamforming.out,
		          "parameters of Quorvane.Beamforming for the built-in example channel data (name, type, default, allowed "
		          "values):\n"
		          "fNumber\tnumber\t1\t0.1 to 4\n"
		          "coherentCompounding\tbool\ttrue\ttrue, false, 1 or 0\n"
		          "outputSize\t2 integers\t512 512\t1 to 65536\n"
		          "outputValueScaling\tnumber\t1\t0 to 10\n"
		          "beamformerType\tenumeration\t0\t" +
		              kBeamformerTypes + "\n");

		// With data of the user's, the values the algorithm starts with for it: the filter's band
		// lies around the pulse frequency (5 MHz).
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const RunResult filter = velquari({"algorithms", "ChannelDataFilter", "--input=" + input});
		EXPECT_EQ(filter.exitCode, 0) << filter.err;
		// With --input a fifth column gives the value for that data; the cutoffs 1.25 and 8.75 lie
		// 3.75 MHz on either side of 5.
		EXPECT_EQ(filter.out, "parameters of Quorvane.ChannelDataFilter for \"" + input +
		                          "\" (name, type, default, allowed values, value for this data):\n"
		                          "filterType\tenumeration\t2\t0 to 2 (0 Lowpass, 1 Highpass, 2 Bandpass)\t2\n"
		                          "cutoffFrequencyLower\tnumber\t1\t0.01 to 50 MHz\t1.25\n"
		                          "cutoffFrequencyUpper\tnumber\t4\t0.01 to 50 MHz\t8.75\n"
		                          "filterLength\tinteger\t51\t1 to 65535\t51\n");

		const RunResult remapping = velquari({"algorithms", "ChannelDataRemapping"});
		EXPECT_EQ(remapping.exitCode, 0) << remapping.err;
		EXPECT_EQ(remapping.out, "Quorvane.ChannelDataRemapping has no parameters\n");
	}

	// Every registered algorithm shows its parameters without data of the user's: each is created on
	// the first built-in stand-in it accepts (example channel data, nothing, the example beamformed,
	// a simulated stream).
	TEST_F(ToolTest, AlgorithmsIdListsTheParametersOfEveryRegisteredAlgorithm)
	{
		// The list has one algorithm per line, with its id before the first tab.
		const RunResult list = velquari({"algorithms"});
		ASSERT_EQ(list.exitCode, 0) << list.err;
		std::vector<std::string> ids;
		for (std::size_t start = 0; start < list.out.size();)
		{
			const std::size_t end = list.out.find('\n', start);
			ids.push_back(list.out.substr(start, list.out.find('\t', start) - start));
			// A last line without a newline ends the loop at the end of the text.
			start = end == std::string::npos ? list.out.size() : end + 1;
		}
		// Exactly ten algorithms are expected in the list.
		ASSERT_EQ(ids.size(), 10u) << list.out;
		for (const std::string& id : ids)
		{
			SCOPED_TRACE(id);
			const RunResult r = velquari({"algorithms", id});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.err.find("velquari:"), std::string::npos) << r.err;
			EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
			// rfind with start position 0 matches only at the beginning, so these calls test
			// whether stdout starts with either text.
			const bool listed =
			    r.out.rfind("parameters of " + id + " for ", 0) == 0 || r.out.rfind(id + " has no parameters", 0) == 0;
			EXPECT_TRUE(listed) << r.out;
		}

		struct Case
		{
			std::string id;
			std::string firstLines;
		};
		const std::vector<Case> cases = {
		    {"CreateStreamIoSimulatedChannelData",
		     "Quorvane.CreateStreamIoSimulatedChannelData has no parameters of its own; the stream it makes has these "
		     "settings (name, default; a block holds settings of its own):\nuseSIMUS\ttrue\n"},
		    {"ScanConversionUltrafastImaging", "Quorvane.ScanConversionUltrafastImaging has no parameters\n"},
		    {"StreamScanConversion",
		     "parameters of Quorvane.StreamScanConversion for a simulated channel-data stream (name, type, default, "
		     "allowed values):\nblocking\tbool\tfalse\ttrue, false, 1 or 0\n"},
		    {"SingleImageStreamAlgorithmExecutor",
		     "parameters of Quorvane.SingleImageStreamAlgorithmExecutor for a simulated channel-data stream (name, "
		     "type, default, allowed values):\nforceBlocking\tbool\tfalse\ttrue, false, 1 or 0\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.id);
			const RunResult r = velquari({"algorithms", c.id});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			// Only the first lines are compared, since the rest depends on each algorithm.
			EXPECT_EQ(r.out.substr(0, c.firstLines.size()), c.firstLines);
		}
		// The stream's settings end with its blocks.
		const RunResult stream = velquari({"algorithms", "CreateStreamIoSimulatedChannelData"});
		// The stream's settings list phantomType, then its two blocks, each printed with "block"
		// in place of a value.
		EXPECT_NE(stream.out.find("\nphantomType\t0\nsequence\tblock\nchannelDataLayout\tblock\n"), std::string::npos)
		    << stream.out;
	}

	TEST_F(ToolTest, AlgorithmsIdErrors)
	{
		// A set of kind 1 holding one 4 x 4 float image and nothing else, so Beamforming refuses
		// it (exit code 5) for lacking the channel data it needs.
		SharedImageSet plain;
		plain.setKind(1);
		plain.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4))));
		const std::string plainPath = writeSet(plain, "plain.qxf");
		struct Case
		{
			std::vector<std::string> arguments;
			int exitCode;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {{"algorithms", "Nope"}, 4, "velquari: unknown algorithm \"Nope\"; run \"velquari algorithms\" for the list\n"},
		    {{"algorithms", "Beamforming", "--input", plainPath}, 5,
		     "velquari: algorithm \"Quorvane.Beamforming\" does not accept the data in \"" + plainPath +
		         "\" (image set of kind 1, modality 0, 1 image(s)); it takes channel data: an image set of modality 4 with a "
		         "FrameAcquisition and a ChannelDataLayout (on the set, for all its images); sdk/Lib/ImageFileFormat.md "
		         "shows how tools/qxf.py makes one from a numpy array\n"},
		    {{"algorithms", "Beamforming", "--input", scratch.file("none.qxf")}, 3,
		     "velquari: cannot read the image set \"" + scratch.file("none.qxf") + "\": "},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.arguments[1]);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			// Only the start is matched, since the read error's reason follows the path in the
			// missing-file case.
			EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
			EXPECT_EQ(r.out, "");
		}
	}
}
