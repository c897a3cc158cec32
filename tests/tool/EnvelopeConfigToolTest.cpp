/*
 * Drives the envelope-config tool end to end: each test first beamforms a small channel-data set
 * with the velquari run command, then passes the beamformed file and an output path to
 * ENVELOPE_CONFIG. Each test checks the tool's exit code, its standard error and output, and the
 * file it leaves behind. The second test also feeds each written configuration to an
 * EnvelopeDetection run, so a value the tool accepts is one that run accepts too.
 */
#include "ToolFixture.h"

#include <filesystem>

namespace Velquari::Tool::Testing
{
	TEST_F(ToolTest, EnvelopeConfigLoadsEveryComponentOfABeamformedFile)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		Properties beamforming("Beamforming");
		beamforming.setParam("outputSize", Eigen::Vector2i(32, 1024));
		const std::string config = writeXml(beamforming, "beamforming.xml");
		const std::string beamformed = scratch.file("beamformed.qxf");
		// The beamformed file is the tool's input, so the tests stop here if the run fails.
		const RunResult bf = velquari({"run", "Beamforming", "--config", config, "--input", input, "--output", beamformed});
		ASSERT_EQ(bf.exitCode, 0) << bf.err;

		const std::string envelope = scratch.file("envelope.xml");
		const RunResult r = run(ENVELOPE_CONFIG, {beamformed, envelope}, scratch);
		EXPECT_EQ(r.exitCode, 0) << r.err;
		// npos means the tool passed over no component of the beamformed file.
		EXPECT_EQ(r.err.find("Skipped data component"), std::string::npos) << r.err;
		// rfind from position 0 returns 0 only when the output starts with this prefix.
		EXPECT_EQ(r.out.rfind("envelope detection: ", 0), 0u) << r.out;
		EXPECT_NE(Properties::readXmlFile(envelope), nullptr);
	}

	// envelope-config writes only what envelope detection accepts: a dynamic range outside its
	// 5 to 100 dB is refused here, not later by the run that reads the file.
	TEST_F(ToolTest, EnvelopeConfigKeepsTheDynamicRangeEnvelopeDetectionAccepts)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		Properties beamforming("Beamforming");
		beamforming.setParam("outputSize", Eigen::Vector2i(32, 1024));
		const std::string config = writeXml(beamforming, "beamforming.xml");
		const std::string beamformed = scratch.file("beamformed.qxf");
		const RunResult bf = velquari({"run", "Beamforming", "--config", config, "--input", input, "--output", beamformed});
		ASSERT_EQ(bf.exitCode, 0) << bf.err;

		for (const std::string range : {"1", "4.9", "100.5", "500"})
		{
			SCOPED_TRACE(range);
			const std::string envelope = scratch.file("refused-" + range + ".xml");
			const RunResult r = run(ENVELOPE_CONFIG, {beamformed, envelope, "--dynamic-range", range}, scratch);
			// Exit code 2 and no file written: the value is refused before anything is saved; 4.9
			// and 100.5 lie just outside the bounds.
			EXPECT_EQ(r.exitCode, 2);
			EXPECT_EQ(r.err, "envelope-config: --dynamic-range " + range +
			                     " dB is outside what envelope detection shows: 5 to 100 dB\n");
			EXPECT_FALSE(std::filesystem::exists(envelope));
		}
		// Both bounds are accepted, and the file each one writes must then run.
		for (const std::string range : {"5", "100"})
		{
			SCOPED_TRACE(range);
			const std::string envelope = scratch.file("accepted-" + range + ".xml");
			const RunResult r = run(ENVELOPE_CONFIG, {beamformed, envelope, "--dynamic-range", range}, scratch);
			ASSERT_EQ(r.exitCode, 0) << r.err;
			const RunResult detection = velquari({"run", "EnvelopeDetection", "--config", envelope, "--input", beamformed,
			                                      "--output", scratch.file("envelope-" + range + ".qxf")});
			EXPECT_EQ(detection.exitCode, 0) << detection.err;
		}
	}
}
