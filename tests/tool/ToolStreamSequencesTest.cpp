#include "ToolFixture.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// A sequence file of `events` plane waves over `angleRange` rad (default 11 over 0.3 rad) from 128
		/// elements 0.3 mm apart, as the sequence editor saves it, fired in `order` (event indices of
		/// its one acquisition).
		std::string sequenceXml(double endDepth, double pulseFrequency, const std::vector<int>& order,
		                        double angleRange = 0.3, int events = 11)
		{
			std::string xml = fmt::format(R"(<properties name="sequence">
  <property name="frameAcquisitions">
    <param name="eventType">1</param><param name="endDepth">{}</param>
    <param name="pulseFrequency">{}</param><param name="pulseLength">2</param>
    <param name="speedOfSound">1540000</param><param name="maxTransmitAperture">128</param>
    <param name="maxReceiveAperture">128</param><param name="receiveSamplingFrequency">20000000</param>
    <param name="planeAngleRange">{}</param><param name="numberApertures">1</param>
    <param name="numberEventsPerAperture">{}</param>
    <property name="transducer"><param name="numberElements">128</param><param name="pitch">0.3</param>
      <param name="type">linear</param></property>
  </property>
)",
			                              endDepth, pulseFrequency, angleRange, events);
			std::string delays;
			for (int event : order)
			{
				xml += fmt::format(R"(  <property name="eventOrder"><param name="acquisitionIndex">0</param>)"
				                   R"(<param name="eventIndex">{}</param></property>
)",
				                   event);
				delays += delays.empty() ? "nan" : " nan";
			}
			return xml + R"(  <param name="interEventDelays">)" + delays + "</param>\n</properties>\n";
		}

		std::vector<int> inOrder() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

		/// Three plane waves over 0.1 rad from 128 elements 0.3 mm apart, 5 mm deep: a frame 38 mm
		/// wide and 5 mm deep.
		std::string shallowSequenceXml() { return sequenceXml(5, 5e6, {0, 1, 2}, 0.1, 3); }
	}

	/// Depths and pulses the default 1024 rows cannot resolve, and acquisitions whose frames carry
	/// their events rather than their parameters, stream through the whole chain.
	TEST_F(ToolTest, StreamImagesDeepSlowAndReorderedSequences)
	{
		struct Case
		{
			const char* name;
			double endDepth, pulseFrequency;
			std::vector<int> order;
		};
		const std::vector<Case> cases = {
		    {"80 mm at 5 MHz", 80, 5e6, inOrder()},
		    {"60 mm at 7.5 MHz", 60, 7.5e6, inOrder()},
		    {"reversed event order", 40, 5e6, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
		    {"each event fired twice", 40, 5e6, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::string path = writeText(sequenceXml(c.endDepth, c.pulseFrequency, c.order), "sequence.xml");
			const RunResult r = velquari({"stream", path, "--frames", "2", "--rate", "50"});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			EXPECT_NE(r.err.find("[stream] 2 frames in "), std::string::npos) << r.err;
		}
	}

	TEST_F(ToolTest, StreamTakesTheRowsAUserAsksFor)
	{
		const std::string path = writeText(sequenceXml(40, 5e6, inOrder()), "sequence.xml");
		const RunResult coarse = velquari({"stream", path, "--frames", "1", "--rows", "200"});
		EXPECT_EQ(coarse.exitCode, 1) << coarse.err;
		EXPECT_NE(coarse.err.find("velquari: envelope detection cannot be configured: rows 0.2010 mm apart are too "
		                          "coarse for a 5 MHz pulse (a quarter wavelength is 0.0770 mm); beamform with more "
		                          "rows\n"),
		          std::string::npos)
		    << coarse.err;

		const RunResult fine = velquari({"stream", path, "--frames", "1", "--rows", "600"});
		EXPECT_EQ(fine.exitCode, 0) << fine.err;

		// Rows much finer than a shallow frame is wide: scan conversion would refuse the image it
		// makes of every frame. The run is refused before the stream starts, naming the most rows
		// this frame takes (the scan conversion takes the frame of 1943 rows, not that of 1944).
		const std::string shallow = writeText(shallowSequenceXml(), "shallow.xml");
		const std::string png = scratch.file("bmode.png");
		for (const std::string rows : {"8192", "1944"})
		{
			SCOPED_TRACE("--rows " + rows);
			const RunResult tooFine = velquari({"stream", shallow, "--frames", "1", "--rows", rows, "--png", png});
			EXPECT_EQ(tooFine.exitCode, 2);
			EXPECT_EQ(tooFine.err, "velquari: --rows: " + rows +
			                           " is more than the stream's frame geometry allows for scan conversion (at most "
			                           "256 output pixels per beamformed pixel): give at most 1943\n");
			EXPECT_EQ(tooFine.out, "");
			EXPECT_FALSE(std::filesystem::exists(png));
		}
		const RunResult finest = velquari({"stream", shallow, "--frames", "1", "--rows", "1943", "--png", png});
		EXPECT_EQ(finest.exitCode, 0) << finest.err;
		EXPECT_TRUE(std::filesystem::exists(png));

		const RunResult refused = velquari({"stream", path, "--rows", "1"});
		EXPECT_EQ(refused.exitCode, 2);
		EXPECT_NE(refused.err.find("velquari: --rows: Value 1 not in range 2 to 65536\n"), std::string::npos)
		    << refused.err;
	}
}
