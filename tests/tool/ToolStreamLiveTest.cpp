/*
 * Tests that run the tool's stream command end to end. Each test writes a one-acquisition sequence
 * file with AcquisitionSequence::configuration and writeXml, then runs the tool through the
 * fixture's velquari call. It then checks the exit code, stdout and stderr. The first test also
 * reads back the recorded channel frames and feeds the recording to the info and run commands. The
 * second checks the numbered PNG files written for --every, and the third parses the summary line
 * on stderr to check its rate against frames over seconds.
 */
#include "ToolFixture.h"

#include "model/AcquisitionSequence.h"

#include <cstdio>
#include <filesystem>

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// 64 elements 0.3 mm apart, three plane waves over 0.1 rad, 20 mm deep: the default
		/// point phantom at 10 mm lies in the middle.
		US::FrameAcquisition mediumAcquisition() { return linearPlaneWaveAcquisition(64, 20, 0.1, 3); }

		bool isPng(const std::string& path)
		{
			// Checks that the file begins with the PNG file signature; rfind from position 0 can
			// match only at the start, so this is a prefix test.
			return readFile(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
		}
	}

	TEST_F(ToolTest, StreamWritesTheLastFrameAndRecordsEveryEmittedChannelFrame)
	{
		Properties sequence;
		US::AcquisitionSequence({mediumAcquisition()}).configuration(&sequence);
		const std::string sequencePath = writeXml(sequence, "sequence.xml");
		const std::string png = scratch.file("bmode.png");
		const std::string record = scratch.file("channels.qxf");

		const RunResult r = velquari({"stream", sequencePath, "--frames", "2", "--rate", "50", "--png", png,
		                              "--record", record, "--layout", "samples,channels,events"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		// Expects the record's line before the PNG's.
		EXPECT_EQ(r.out, "wrote " + record + "\nwrote " + png + "\n");
		EXPECT_NE(r.err.find("[stream] 2 frames in "), std::string::npos) << r.err;
		EXPECT_TRUE(isPng(png));

		const auto recorded = readImageSet(record);
		ASSERT_NE(recorded, nullptr);
		// The recording holds every channel frame the stream emitted, so it may hold more than the
		// two frames asked for.
		ASSERT_GE(recorded->size(), 2);
		EXPECT_EQ(recorded->modality(), 4);
		// The memory order "samples,channels,events" given by --layout, as ChannelDataLayout axes.
		const US::ChannelDataLayout samplesFirst(US::ChannelDataLayout::Axis::FastTime,
		                                         US::ChannelDataLayout::Axis::Channels,
		                                         US::ChannelDataLayout::Axis::SlowTime);
		for (int i = 0; i < recorded->size(); ++i)
		{
			SCOPED_TRACE(::testing::Message() << "recorded frame " << i);
			const SharedImage& image = *recorded->get(i);
			EXPECT_EQ(image.descriptor().pixelType, PixelType::Int16);
			const auto* acquisition = image.components().getExact<US::FrameAcquisition>();
			ASSERT_NE(acquisition, nullptr);
			EXPECT_TRUE(*acquisition == mediumAcquisition());
			const auto* layout = image.components().getExact<US::ChannelDataLayout>();
			ASSERT_NE(layout, nullptr);
			EXPECT_TRUE(*layout == samplesFirst);
			// Samples on x, channels on y, events on z.
			EXPECT_EQ(image.descriptor().height, 64);
			EXPECT_EQ(image.descriptor().slices, 3);
			if (i > 0)
			{
				// Recorded timestamps must rise strictly from frame to frame.
				EXPECT_GT(recorded->timestamp(i), recorded->timestamp(i - 1));
			}
		}

		// The recording is channel data like any other.
		const RunResult info = velquari({"info", record});
		EXPECT_EQ(info.exitCode, 0) << info.err;
		const std::string beamformed = scratch.file("beamformed.qxf");
		const RunResult run = velquari({"run", "Quorvane.Beamforming", "--input", record, "--output", beamformed});
		EXPECT_EQ(run.exitCode, 0) << run.err;
		const auto images = readImageSet(beamformed);
		ASSERT_NE(images, nullptr);
		// Beamforming the recording gives one image per recorded channel frame.
		EXPECT_EQ(images->size(), recorded->size());
	}

	TEST_F(ToolTest, StreamWritesEveryKthFrame)
	{
		Properties sequence;
		US::AcquisitionSequence({mediumAcquisition()}).configuration(&sequence);
		const std::string sequencePath = writeXml(sequence, "sequence.xml");
		const std::string png = scratch.file("bmode.png");
		const RunResult r = velquari({"stream", sequencePath, "--frames", "4", "--every", "2", "--png", png,
		                              "--pixel-type", "float", "--rate", "50"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		EXPECT_EQ(r.out, "wrote " + scratch.file("bmode-000002.png") + "\nwrote " + scratch.file("bmode-000004.png") + "\n");
		EXPECT_TRUE(isPng(scratch.file("bmode-000002.png")));
		EXPECT_TRUE(isPng(scratch.file("bmode-000004.png")));
		EXPECT_FALSE(std::filesystem::exists(scratch.file("bmode-000001.png")));
		EXPECT_FALSE(std::filesystem::exists(scratch.file("bmode-000003.png")));
		EXPECT_FALSE(std::filesystem::exists(png));
	}

	// The summary's frames per second are the frames out over the run, as the progress lines
	// count them; a short run that measured the gap between its first and last frame printed
	// thousands per second from a stream that emits 20.
	TEST_F(ToolTest, StreamSummaryRateIsMeasuredOverTheRun)
	{
		Properties sequence;
		US::AcquisitionSequence({mediumAcquisition()}).configuration(&sequence);
		const std::string sequencePath = writeXml(sequence, "sequence.xml");
		for (const char* frames : {"2", "3"})
		{
			SCOPED_TRACE(::testing::Message() << frames << " frames");
			const RunResult r = velquari({"stream", sequencePath, "--frames", frames, "--rate", "20"});
			ASSERT_EQ(r.exitCode, 0) << r.err;
			const std::size_t line = r.err.find("[stream] ");
			ASSERT_NE(line, std::string::npos) << r.err;
			const std::size_t summary = r.err.find(" frames in ", line);
			ASSERT_NE(summary, std::string::npos) << r.err;
			// Steps back to the start of the line that holds the summary, since progress lines
			// beginning "[stream] " may come before it.
			const std::size_t start = r.err.rfind("[stream] ", summary);
			int out = 0, emitted = 0;
			double seconds = 0, first = 0, rate = 0, emittedRate = 0;
			// All six fields must parse, or the summary's wording has changed.
			ASSERT_EQ(std::sscanf(r.err.c_str() + start,
			                      "[stream] %d frames in %lf s (the first after %lf s): %lf frames/s out of the chain; "
			                      "the stream emitted %d (%lf/s)",
			                      &out, &seconds, &first, &rate, &emitted, &emittedRate),
			          6)
			    << r.err;
			EXPECT_EQ(out, std::stoi(frames));
			// Printed to two decimals.
			EXPECT_NEAR(rate, out / seconds, 0.01 + 0.01 * out / (seconds * seconds)) << r.err;
			EXPECT_LE(out, emitted) << r.err;
			EXPECT_LE(rate, emittedRate + 0.01) << r.err;
			// The stream emits at --rate 20, so the rate out of the chain may exceed it by at most
			// 5%, 21 frames/s.
			EXPECT_LE(rate, 20 * 1.05) << r.err;
		}
	}
}
