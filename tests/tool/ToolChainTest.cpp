/*
 * Tests of the run command's chains, where algorithm ids are joined by "then" and each step takes
 * at most one --config. Each case runs the tool through the fixture's velquari helper and compares
 * the exit code, standard output and standard error with the expected text. The first test finds
 * which step a --config went to from the filter's warning and from the beamformed image's size.
 * The second test covers chains refused while the arguments are read. The third covers a later
 * step that refuses the earlier step's output.
 */
#include "ToolFixture.h"

#include <filesystem>

namespace Velquari::Tool::Testing
{
	namespace
	{
		// Appended after each usage error (exit code 2) in the chain-refusal cases; the
		// unknown-algorithm case (exit code 4) ends without it.
		const std::string hint = "Run \"velquari --help\" for the commands, \"velquari COMMAND --help\" for one command.\n";
		// Part of the filter's warning when it is handed a configuration that sets outputSize; its
		// presence on standard error shows that the shared configuration reached the filter.
		const std::string unknownOutputSize =
		    "sets \"outputSize\", which is no parameter of Quorvane.ChannelDataFilter; it is ignored";

		/// Where `text` starts in `in`, or npos.
		std::size_t find(const std::string& in, const std::string& text) { return in.find(text); }
	}

	TEST_F(ToolTest, RunAppliesEachAlgorithmOfAChainToTheOutputBeforeWithItsOwnConfiguration)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		Properties size;
		// Where the beamformer gets this file, its image is 32 wide and 64 high; otherwise the
		// cases expect 512 x 512.
		size.setParam("outputSize", Eigen::Vector2i(32, 64));
		const std::string beamforming = writeXml(size, "beamforming.xml");
		// Read by the filter too (its default length), so that the filter takes it with a warning.
		size.setParam("filterLength", 51);
		// The same Properties is written twice: beamforming.xml holds only outputSize, shared.xml
		// holds outputSize and filterLength.
		const std::string shared = writeXml(size, "shared.xml");

		struct Case
		{
			std::string name;
			std::vector<std::string> steps;
			int width, height;
			/// Whether the filter is given the beamformer's configuration (and warns of its key).
			bool filterWarns;
		};
		// A --config belongs to the id before it, or, when it stands ahead of any id, to the first
		// id. So with shared.xml the filter warns and the beamformer keeps 512 x 512, while
		// beamforming.xml after Beamforming gives 32 x 64 with no warning.
		const std::vector<Case> cases = {
		    {"configuration after its id", {"ChannelDataFilter", "then", "Beamforming", "--config", beamforming}, 32, 64, false},
		    {"configuration of the first id", {"ChannelDataFilter", "--config", shared, "then", "Beamforming"}, 512, 512, true},
		    {"configuration before any id", {"--config", shared, "ChannelDataFilter", "then", "Beamforming"}, 512, 512, true},
		    {"one algorithm, configuration first", {"--config", beamforming, "Beamforming"}, 32, 64, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::string output = scratch.file("out.qxf");
			std::vector<std::string> arguments = {"run"};
			arguments.insert(arguments.end(), c.steps.begin(), c.steps.end());
			arguments.insert(arguments.end(), {"--input", input, "--output", output});
			const RunResult r = velquari(arguments);
			ASSERT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.out, "wrote " + output + "\n");
			// The warning must appear exactly when the filter was given the shared configuration.
			EXPECT_EQ(find(r.err, unknownOutputSize) != std::string::npos, c.filterWarns) << r.err;
			EXPECT_NE(find(r.err, "[progress] Beamforming: 1/1 (100%)"), std::string::npos) << r.err;

			const auto result = readImageSet(output);
			ASSERT_NE(result, nullptr);
			ASSERT_EQ(result->size(), 1);
			const ImageDescriptor& d = result->get(0)->descriptor();
			EXPECT_EQ(d.width, c.width);
			EXPECT_EQ(d.height, c.height);
			// The beamformed image carries its FrameGeometryMetadata component into the written
			// set.
			EXPECT_NE(result->get(0)->components().byId("FrameGeometryMetadata"), nullptr);
			// Removed so that each case's set is written and read on its own.
			std::filesystem::remove(output);
		}

		// The beamformer's configuration alone, given to the filter, is refused as another's.
		const std::string output = scratch.file("out.qxf");
		// beamforming.xml sets only outputSize, which the filter does not read, so the run stops
		// with exit code 3 and writes nothing, unlike shared.xml, whose filterLength the filter
		// takes.
		const RunResult r = velquari(
		    {"run", "ChannelDataFilter", "--config", beamforming, "then", "Beamforming", "--input", input, "--output", output});
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_EQ(r.err, "velquari: the configuration \"" + beamforming +
		                     "\" sets nothing that Quorvane.ChannelDataFilter reads: is it another algorithm's? "
		                     "(\"velquari algorithms Quorvane.ChannelDataFilter\" lists its parameters)\n");
		EXPECT_FALSE(std::filesystem::exists(output));
	}

	TEST_F(ToolTest, RunRefusesChainsThatDoNotReadAsOne)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		const std::string output = scratch.file("out.qxf");
		struct Case
		{
			std::string name;
			std::vector<std::string> chain;
			int exitCode;
			std::string message;
		};
		// Steps are numbered from 1 in the messages. A doubled "then" is reported as a "then" with
		// no id after it. An unknown id is found after parsing and ends with exit code 4 and no
		// hint.
		const std::vector<Case> cases = {
		    {"then first", {"then", "Beamforming"}, 2, "velquari: \"then\" must follow an algorithm id\n" + hint},
		    {"then last", {"Beamforming", "then"}, 2, "velquari: \"then\" must be followed by an algorithm id\n" + hint},
		    {"then twice", {"Beamforming", "then", "then", "Beamforming"}, 2,
		     "velquari: \"then\" must be followed by an algorithm id\n" + hint},
		    {"only then", {"then"}, 2, "velquari: \"then\" must follow an algorithm id\n" + hint},
		    {"two configurations of one step",
		     {"Beamforming", "--config", "a.xml", "then", "Beamforming", "--config", "b.xml", "--config", "c.xml"}, 2,
		     "velquari: algorithm 2 of the chain (\"Beamforming\") is given more than one --config\n" + hint},
		    {"two configurations before the first id", {"--config", "a.xml", "--config", "b.xml", "Beamforming"}, 2,
		     "velquari: algorithm 1 of the chain (\"Beamforming\") is given more than one --config\n" + hint},
		    {"unknown second algorithm", {"Beamforming", "then", "Nope"}, 4,
		     "velquari: unknown algorithm \"Nope\"; run \"velquari algorithms\" for the list\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::vector<std::string> arguments = {"run"};
			arguments.insert(arguments.end(), c.chain.begin(), c.chain.end());
			arguments.insert(arguments.end(), {"--input", input, "--output", output});
			const RunResult r = velquari(arguments);
			EXPECT_EQ(r.exitCode, c.exitCode);
			EXPECT_EQ(r.err, c.message);
			EXPECT_EQ(r.out, "");
			// No case gets far enough to create the output.
			EXPECT_FALSE(std::filesystem::exists(output));
		}
	}

	// The first step runs to completion (its progress line is printed) before the second refuses
	// its output with exit code 5; the message names that data as step 1's output, with its kind,
	// modality and image count.
	TEST_F(ToolTest, ALaterStepThatRefusesTheOutputBeforeIsNamedWithIt)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		Properties size;
		size.setParam("outputSize", Eigen::Vector2i(32, 64));
		const std::string beamforming = writeXml(size, "beamforming.xml");
		const std::string output = scratch.file("out.qxf");
		const RunResult r = velquari({"run", "Beamforming", "--config", beamforming, "then",
		                              "SingleImageStreamAlgorithmExecutor", "--input", input, "--output", output});
		EXPECT_EQ(r.exitCode, 5);
		EXPECT_NE(find(r.err, "[progress] Beamforming: 1/1 (100%)\n"), std::string::npos) << r.err;
		EXPECT_NE(find(r.err, "velquari: algorithm \"Quorvane.SingleImageStreamAlgorithmExecutor\" does not accept the "
		                      "data in \"the output of step 1 (Quorvane.Beamforming)\" (image set of kind 2, modality 4, "
		                      "1 image(s))\n"),
		          std::string::npos)
		    << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(std::filesystem::exists(output));
	}
}
