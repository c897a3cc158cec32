/*
 * Tests of the algorithms, component and info commands and of the help texts, each run as a
 * separate process through the fixture. The expected component text is built in this process from
 * library objects serialized through Properties, so the tool's printout must match what the
 * library itself writes. The info tests write small image sets and search the printout for whole
 * lines. Each error test checks the exit code and the start or a part of the message on standard
 * error.
 */
#include "ToolFixture.h"

#include "plugin/RegistrationTable.h"

#include <velquari/Lib/Mask.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace Velquari::Tool::Testing
{
	namespace
	{
		// Serializes the component's configuration into a Properties named after the component's
		// id. The result is the text the component command is expected to print for it.
		std::string configurationXml(const DataComponentBase& component)
		{
			Properties p(component.id());
			component.configuration(&p);
			return p.toXml();
		}

		/// What the tool prints after a frame acquisition's configuration: every event's.
		std::string eventsXml(const US::FrameAcquisition& acquisition)
		{
			// One "event" block per event, in the order events() returns them, all under
			// "computedEvents".
			Properties events("computedEvents");
			for (const US::PulseEchoEvent& event : acquisition.events())
			{
				Properties* block = events.addSubProperties("event");
				event.configuration(block);
			}
			return events.toXml();
		}
	}

	TEST_F(ToolTest, AlgorithmsListsIdMenuPathAndFlags)
	{
		const RunResult r = velquari({"algorithms"});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		std::string expected;
		// One line per registration-table row, in table order: id, menu path and flags separated
		// by tabs.
		for (const auto& row : US::Testing::registrationTable)
			expected += row.id + "\t" + row.menuPath + "\t" + std::to_string(row.flags) + "\n";
		EXPECT_EQ(r.out, expected);
		// An explicit plug-in path works like the default.
		EXPECT_EQ(velquari({"--plugin", pluginPath, "algorithms"}).out, r.out);
	}

	TEST_F(ToolTest, HelpPrintsTheUsageOnStandardOutput)
	{
		// Help exits with 0 and prints to standard output only; the text names the default plug-in
		// path.
		const RunResult r = velquari({"--help"});
		EXPECT_EQ(r.exitCode, 0);
		EXPECT_NE(r.out.find("Usage: velquari [OPTIONS] SUBCOMMAND\n"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(pluginPath), std::string::npos);
		EXPECT_NE(r.out.find("Exit codes: 0 success"), std::string::npos);
		EXPECT_EQ(r.err, "");
	}

	TEST_F(ToolTest, EachCommandHasItsOwnHelp)
	{
		// The usage line that each command's own help must contain.
		const std::pair<std::string, std::string> commands[] = {
		    {"algorithms", "Usage: velquari algorithms [OPTIONS] [ID]\n"},
		    {"component", "Usage: velquari component [OPTIONS] ID\n"},
		    {"info", "Usage: velquari info [OPTIONS] FILE\n"},
		    {"run", "Usage: velquari run [OPTIONS] ID...\n"},
		};
		for (const auto& [command, usage] : commands)
		{
			SCOPED_TRACE(command);
			// Help wins over missing arguments, wherever it stands.
			for (const RunResult& r : {velquari({command, "--help"}), velquari({command, "x", "-h"})})
			{
				EXPECT_EQ(r.exitCode, 0) << r.err;
				EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
				EXPECT_EQ(r.err, "");
			}
		}
		const RunResult run = velquari({"run", "--help"});
		// The run help marks --input and --output as required.
		for (const char* option : {"--input FILE REQUIRED", "--output FILE REQUIRED", "--config FILE", "--png FILE"})
			EXPECT_NE(run.out.find(option), std::string::npos) << option;
	}

	TEST_F(ToolTest, ComponentPrintsAFrameAcquisitionWithItsComputedEvents)
	{
		const US::FrameAcquisition acquisition = smallAcquisition();
		ASSERT_EQ(acquisition.events().size(), 3u);
		Properties config("FrameAcquisition");
		acquisition.configuration(&config);
		// Saved as its frame parameters: the events are computed when the file is read.
		ASSERT_TRUE(config.subPropertiesAll("events").empty());
		const std::string path = writeXml(config, "acquisition.xml");

		// The configuration, then the computed events, each followed by a newline.
		const std::string expected = configurationXml(acquisition) + "\n" + eventsXml(acquisition) + "\n";
		// The same file printed under either id is expected to give the same text.
		for (const char* id : {"FrameAcquisition", "PulseEchoSequence"})
		{
			SCOPED_TRACE(id);
			const RunResult r = velquari({"component", id, "--config", path});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			EXPECT_EQ(r.out, expected);
		}
	}

	TEST_F(ToolTest, ComponentWithoutConfigurationPrintsTheDefault)
	{
		const RunResult r = velquari({"component", "ChannelDataLayout"});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		// Without --config, the printout is that of a default-constructed layout.
		EXPECT_EQ(r.out, configurationXml(US::ChannelDataLayout()) + "\n");
	}

	TEST_F(ToolTest, ComponentAppliesTheConfiguration)
	{
		Properties config;
		// Expected to give the layout built from FastTime, Channels and SlowTime, in that order.
		config.setParam("axisSemantics", std::vector<int>{1, 0, 2});
		const RunResult r = velquari({"component", "ChannelDataLayout", "--config", writeXml(config, "layout.xml")});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		const US::ChannelDataLayout expected(US::ChannelDataLayout::Axis::FastTime, US::ChannelDataLayout::Axis::Channels,
		                                     US::ChannelDataLayout::Axis::SlowTime);
		EXPECT_EQ(r.out, configurationXml(expected) + "\n");
	}

	TEST_F(ToolTest, ComponentErrors)
	{
		Properties refused;
		// The value 0 appears twice; ChannelDataLayout refuses this, as the last case below
		// expects.
		refused.setParam("axisSemantics", std::vector<int>{0, 0, 2});
		const std::string refusedPath = writeXml(refused, "refused.xml");
		// Truncated XML that cannot be parsed.
		const std::string malformedPath = writeText("<properties><param", "malformed.xml");

		struct Case
		{
			std::vector<std::string> arguments;
			int exitCode;
			std::string message;
		};
		// Exit code 2 for usage errors, 3 for a configuration that cannot be read or is refused,
		// and 4 for an unknown id. Ids are matched case by case, so "frameacquisition" is unknown.
		// Messages are matched as substrings, because some go on with a list or a reason.
		const std::vector<Case> cases = {
		    {{"component", "Nothing"}, 4, "velquari: unknown data component \"Nothing\"; the registered components are: "},
		    {{"component", "frameacquisition"}, 4, "velquari: unknown data component \"frameacquisition\""},
		    {{"component"}, 2, "velquari: ID is required\n"},
		    {{"component", "Transducer", "--input", "x"}, 2, "velquari: command \"component\" does not take: --input x\n"},
		    {{"component", "Transducer", "--config", scratch.file("missing.xml")}, 3,
		     "velquari: cannot read the configuration \"" + scratch.file("missing.xml") + "\": "},
		    {{"component", "Transducer", "--config", malformedPath}, 3,
		     "velquari: cannot read the configuration \"" + malformedPath + "\": "},
		    {{"component", "ChannelDataLayout", "--config", refusedPath}, 3,
		     "velquari: the configuration \"" + refusedPath + "\" was not accepted by ChannelDataLayout (see the log above)\n"},
		};
		for (const Case& c : cases)
		{
			// Traced by the id, or by the command alone when no id is given.
			SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : c.arguments[0]);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
			EXPECT_EQ(r.out, "");
		}
		// The component's own complaint is in the log above the tool's message.
		const RunResult r = velquari({"component", "ChannelDataLayout", "--config", refusedPath});
		EXPECT_NE(r.err.find("[ERROR] ChannelDataLayout: "), std::string::npos) << r.err;
	}

	TEST_F(ToolTest, InfoDescribesTheSet)
	{
		const auto set = smallChannelData({0, 5});
		const std::string path = writeSet(*set, "channels.qxf");
		const RunResult r = velquari({"info", path});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		const ImageDescriptor& d = set->get(0)->descriptor();
		ASSERT_EQ(d.channels, 1);
		// Every line but the first is searched with the newline before it, so that each one must
		// start a line of the printout.
		const std::string expectedLines[] = {
		    "file: " + path + "\n",
		    "\nkind: 2\n",
		    "\nmodality: 4\n",
		    "\nset components: FrameAcquisition, ChannelDataLayout\n",
		    "\nimages: 1\n",
		    fmt::format("\nimage 0: int16, 1 channel, {} x {} x {}, spacing 1 x 1 x 1 mm; components: none; mask: none\n",
		                d.width, d.height, d.slices),
		};
		for (const std::string& line : expectedLines)
			EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
		// The sizes the format string above filled in are checked here as well.
		EXPECT_EQ(d.width, 16);
		EXPECT_EQ(d.slices, 3);
	}

	TEST_F(ToolTest, InfoSaysWhichImagesHaveAMask)
	{
		// What the beamformer makes: "no value" pixels masked, in int16 and in float, beside an
		// image without a mask.
		SharedImageSet set;
		const struct
		{
			int pixelType;
			std::optional<double> maskedValue;
		} images[] = {{PixelType::Int16, -32768.0}, {PixelType::Float, std::nan("")}, {PixelType::Int16, std::nullopt}};
		for (const auto& i : images)
		{
			// 4 x 3 pixels, so each printed line reads "4 x 3 x 1".
			auto image = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(i.pixelType, 4, 3)));
			if (i.maskedValue)
				image->setMask(std::make_shared<IntensityMask>(i.pixelType, *i.maskedValue));
			set.add(image);
		}
		const RunResult r = velquari({"info", writeSet(set, "masked.qxf")});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		for (const char* line : {"\nimage 0: int16, 1 channel, 4 x 3 x 1, spacing 1 x 1 x 1 mm; components: none; mask: yes\n",
		                         "\nimage 1: float, 1 channel, 4 x 3 x 1, spacing 1 x 1 x 1 mm; components: none; mask: yes\n",
		                         "\nimage 2: int16, 1 channel, 4 x 3 x 1, spacing 1 x 1 x 1 mm; components: none; mask: none\n"})
			EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
	}

	TEST_F(ToolTest, InfoErrors)
	{
		// Text that starts like a set's header but holds no set after it.
		const std::string garbage = writeText("QXF1 but nothing after it", "garbage.qxf");
		const RunResult missing = velquari({"info", scratch.file("missing.qxf")});
		EXPECT_EQ(missing.exitCode, 3);
		// rfind with position 0 tests that standard error starts with the message.
		EXPECT_EQ(missing.err.rfind("velquari: cannot read the image set \"" + scratch.file("missing.qxf") + "\": ", 0), 0u)
		    << missing.err;
		const RunResult malformed = velquari({"info", garbage});
		EXPECT_EQ(malformed.exitCode, 3);
		EXPECT_NE(malformed.err.find("velquari: cannot read the image set \"" + garbage + "\": "), std::string::npos)
		    << malformed.err;
		const RunResult none = velquari({"info"});
		// A missing FILE is a usage error, exit code 2.
		EXPECT_EQ(none.exitCode, 2);
		EXPECT_EQ(none.err.rfind("velquari: FILE is required\n", 0), 0u) << none.err;
	}
}
