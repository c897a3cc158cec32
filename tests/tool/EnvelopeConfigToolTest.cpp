#include "ToolFixture.h"

namespace Velquari::Tool::Testing
{
	TEST_F(ToolTest, EnvelopeConfigLoadsEveryComponentOfABeamformedFile)
	{
		const std::string input = writeSet(*smallChannelData({0, 5}), "channels.qxf");
		Properties beamforming("Beamforming");
		beamforming.setParam("outputSize", Eigen::Vector2i(32, 1024));
		const std::string config = writeXml(beamforming, "beamforming.xml");
		const std::string beamformed = scratch.file("beamformed.qxf");
		const RunResult bf = velquari({"run", "Beamforming", "--config", config, "--input", input, "--output", beamformed});
		ASSERT_EQ(bf.exitCode, 0) << bf.err;

		const std::string envelope = scratch.file("envelope.xml");
		const RunResult r = run(ENVELOPE_CONFIG, {beamformed, envelope}, scratch);
		EXPECT_EQ(r.exitCode, 0) << r.err;
		EXPECT_EQ(r.err.find("Skipped data component"), std::string::npos) << r.err;
		EXPECT_EQ(r.out.rfind("envelope detection: ", 0), 0u) << r.out;
		EXPECT_NE(Properties::readXmlFile(envelope), nullptr);
	}
}
