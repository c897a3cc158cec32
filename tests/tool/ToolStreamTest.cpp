#include "ToolFixture.h"

#include "model/AcquisitionSequence.h"

#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velquari::Tool::Testing
{
	TEST_F(ToolTest, StreamRefusesBadOptionsAndSequencesBeforeStreaming)
	{
		const std::string empty = writeText("<properties name=\"sequence\"/>", "empty.xml");
		const std::string malformed = writeText("<properties><param name=\"x\">", "malformed.xml");
		// A sequence whose acquisition is refused: no speed of sound.
		Properties broken;
		US::AcquisitionSequence({smallAcquisition()}).configuration(&broken);
		broken.subProperties("frameAcquisitions", true)->setParam("speedOfSound", 0.0);
		const std::string brokenPath = writeXml(broken, "broken.xml");
		const std::string png = scratch.file("bmode.png");
		const std::string record = scratch.file("channels.qxf");
		const std::string missingFolder = scratch.file("no/dir");

		struct Case
		{
			std::string name;
			std::vector<std::string> arguments;
			int exitCode;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"no frames", {"stream", "--frames", "0"}, 2, "velquari: --frames: Value 0 not in range 1 to 1000000\n"},
		    {"frames and duration", {"stream", "--frames", "2", "--duration", "1"}, 2,
		     "velquari: --frames excludes --duration\n"},
		    {"duration NaN", {"stream", "--duration", "nan"}, 2,
		     "velquari: --duration: \"nan\" is no positive finite number\n"},
		    {"rate zero", {"stream", "--rate", "0"}, 2, "velquari: --rate: \"0\" is no positive finite number\n"},
		    {"SIMUS time limit zero", {"stream", "--simus-time-limit", "0"}, 2,
		     "velquari: --simus-time-limit: \"0\" is no positive finite number\n"},
		    {"timeout zero", {"stream", "--timeout", "0"}, 2, "velquari: --timeout: \"0\" is no positive finite number\n"},
		    {"timeout NaN", {"stream", "--timeout", "nan"}, 2, "velquari: --timeout: \"nan\" is no positive finite number\n"},
		    {"timeout past a year", {"stream", "--timeout", "1e10"}, 2,
		     "velquari: --timeout: 1e10 s is longer than the longest wait, 31536000 s (a year)\n"},
		    {"frames no number", {"stream", "--frames", "abc"}, 2, "velquari: --frames: \"abc\" is not a whole number\n"},
		    {"frames a fraction", {"stream", "--frames", "1.5"}, 2, "velquari: --frames: \"1.5\" is not a whole number\n"},
		    {"rows no number", {"stream", "--rows", "many"}, 2, "velquari: --rows: \"many\" is not a whole number\n"},
		    {"every empty", {"stream", "--every", ""}, 2, "velquari: --every: \"\" is not a whole number\n"},
		    {"rows below the range", {"stream", "--rows", "1"}, 2, "velquari: --rows: Value 1 not in range 2 to 65536\n"},
		    {"misspelt option", {"stream", "--frmaes", "2"}, 2, "velquari: command \"stream\" does not take: --frmaes\n"},
		    {"rate infinite", {"stream", "--rate", "inf"}, 2, "velquari: --rate: \"inf\" is no positive finite number\n"},
		    {"negative noise", {"stream", "--noise", "-1"}, 2,
		     "velquari: --noise: \"-1\" is no non-negative finite number\n"},
		    {"unknown phantom", {"stream", "--phantom", "cube"}, 2, "velquari: --phantom: cube not in {point,grid}\n"},
		    {"unknown echo simulator", {"stream", "--echo-simulator", "fdtd"}, 2,
		     "velquari: --echo-simulator: fdtd not in {simple,simus}\n"},
		    {"unknown pixel type", {"stream", "--pixel-type", "uint8"}, 2,
		     "velquari: --pixel-type: uint8 not in {int16,float}\n"},
		    {"layout repeats an axis", {"stream", "--layout", "channels,channels,events"}, 2,
		     "velquari: --layout: \"channels,channels,events\" is no layout; give the axes of memory x, y and z as a "
		     "permutation of channels, samples and events, such as samples,channels,events\n"},
		    {"layout of two axes", {"stream", "--layout", "channels,samples"}, 2,
		     "velquari: --layout: \"channels,samples\" is no layout;"},
		    {"every without png", {"stream", "--every", "2"}, 2,
		     "velquari: --every needs --png FILE.png to name the frames' files\n"},
		    {"two sequences", {"stream", empty, empty}, 2, "velquari: command \"stream\" does not take: " + empty + "\n"},
		    {"missing sequence", {"stream", scratch.file("none.xml")}, 3,
		     "velquari: cannot read the sequence \"" + scratch.file("none.xml") + "\": "},
		    {"malformed sequence", {"stream", malformed}, 3, "velquari: cannot read the sequence \"" + malformed + "\": "},
		    {"sequence without acquisitions", {"stream", empty}, 3,
		     "velquari: the sequence \"" + empty +
		         "\" configures no acquisition sequence: it needs a \"frameAcquisitions\" block with at least one frame "
		         "acquisition whose events can be computed, and an \"eventOrder\" block (\"acquisitionIndex\", "
		         "\"eventIndex\") for every event fired, each event of every acquisition the same number of times\n"},
		    {"sequence that does not compute", {"stream", brokenPath}, 3, "velquari: the sequence \"" + brokenPath + "\""},
		    {"png in a missing folder", {"stream", "--png", missingFolder + "/bmode.png"}, 3,
		     "velquari: cannot write the PNG image \"" + missingFolder + "/bmode.png\": the folder \"" + missingFolder +
		         "\" does not exist\n"},
		    {"numbered png in a missing folder", {"stream", "--png", missingFolder + "/bmode.png", "--every", "3"}, 3,
		     "velquari: cannot write the PNG image \"" + missingFolder + "/bmode-000000.png\": the folder \"" +
		         missingFolder + "\" does not exist\n"},
		    {"record in a missing folder", {"stream", "--record", missingFolder + "/channels.qxf"}, 3,
		     "velquari: cannot write the image set \"" + missingFolder + "/channels.qxf\": the folder \"" +
		         missingFolder + "\" does not exist\n"},
		    {"record is a folder", {"stream", "--record", scratch.file("")}, 3,
		     "velquari: cannot write the image set \"" + scratch.file("") + "\": it is a folder\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const RunResult r = velquari(c.arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
			EXPECT_EQ(r.out, "");
			// Refused before the stream ran.
			EXPECT_EQ(r.err.find("[stream]"), std::string::npos) << r.err;
			EXPECT_FALSE(std::filesystem::exists(png));
			EXPECT_FALSE(std::filesystem::exists(record));
		}
	}

	namespace
	{
		/// The tool's built-in sequence: 11 plane waves over 0.3 rad, 128 elements 0.3 mm apart,
		/// 5 MHz, 2 cycles, 1540 m/s, 40 mm, 20 MHz sampling.
		US::FrameAcquisition builtInAcquisition() { return linearPlaneWaveAcquisition(128, 40, 0.3, 11); }
	}

	// Sequences that can never give a frame, that describe no acquisition, or whose frames would
	// not fit in memory end the tool at once with the reason, before the plug-in is loaded and
	// without waiting for a frame.
	TEST_F(ToolTest, StreamRefusesSequencesWithoutFramesOrPastTheMemoryBudget)
	{
		Properties base;
		US::AcquisitionSequence({builtInAcquisition()}).configuration(&base);
		const auto changed = [&](const std::string& key, const std::string& text) {
			Properties p = base;
			p.subProperties("frameAcquisitions")->setParam(key, text);
			return p;
		};
		const auto changedTransducer = [&](const std::string& key, const std::string& text) {
			Properties p = base;
			p.subProperties("frameAcquisitions")->subProperties("transducer")->setParam(key, text);
			return p;
		};
		Properties convex = changedTransducer("type", "convex");
		convex.subProperties("frameAcquisitions")->subProperties("transducer")->setParam("radiusCurvature", -10.0);
		Properties flatConvex = changedTransducer("type", "convex");
		flatConvex.subProperties("frameAcquisitions")->subProperties("transducer")->setParam("radiusCurvature", 1e300);
		Properties focusOnTheArray = changed("eventType", "0");
		focusOnTheArray.subProperties("frameAcquisitions")->setParam("focalDepth", 0.0);
		focusOnTheArray.subProperties("frameAcquisitions")->setParam("steeringAngle", 0.0);
		focusOnTheArray.subProperties("frameAcquisitions")->setParam("numberFocusedBeamsTotal", 11);
		Properties sourceOnTheArray = changed("eventType", "2");
		sourceOnTheArray.subProperties("frameAcquisitions")->setParam("virtualSourceDistance", 0.0);
		sourceOnTheArray.subProperties("frameAcquisitions")->setParam("steeringAngleRange", 0.3);
		Properties infiniteDelays = base;
		infiniteDelays.setParam("interEventDelays", std::vector<double>(11, std::numeric_limits<double>::infinity()));
		Properties repeated;
		US::AcquisitionSequence({builtInAcquisition()}, {100}, {US::AcquisitionSequence::EnsembleMode::PerFrame},
		                        {std::nullopt})
		    .configuration(&repeated);
		Properties manyWaves;
		US::FrameAcquisition waves = builtInAcquisition();
		US::FrameParameters p4096 = *waves.frameParameters();
		p4096.planeWave.numberEventsPerAperture = 4096;
		US::AcquisitionSequence({US::FrameAcquisition(waves.transducer(), p4096)}).configuration(&manyWaves);
		Properties manyAcquisitions;
		US::AcquisitionSequence(std::vector<US::FrameAcquisition>(200, builtInAcquisition())).configuration(&manyAcquisitions);

		const std::string noFrames = "cannot be streamed: FrameAcquisition 0 gives no frames: its first event has ";
		const std::string refused = "was refused: AcquisitionSequence: FrameAcquisition 0 could not be configured: ";
		const std::string pastBudget = "cannot be streamed: The sequence needs ";
		struct Case
		{
			std::string name;
			Properties sequence;
			std::string message;
		};
		const std::vector<Case> cases = {
		    {"no sampling", changed("receiveSamplingFrequency", "0"),
		     noFrames + "128 receiving elements and 0 samples (receive sampling frequency times end time)\n"},
		    {"sampling at 1 kHz", changed("receiveSamplingFrequency", "1e3"), noFrames + "128 receiving elements and 0.06"},
		    {"one transmitting element", changed("maxTransmitAperture", "1"),
		     noFrames + "128 receiving elements and 0 samples"},
		    {"one receiving element", changed("maxReceiveAperture", "1"), noFrames + "1 receiving elements and 0 samples"},
		    // Elements 1e300 mm apart: no echo ever returns.
		    {"pitch 1e300", changedTransducer("pitch", "1e300"), noFrames + "128 receiving elements and inf samples"},
		    {"sampling at 1e15 Hz", changed("receiveSamplingFrequency", "1e15"), pastBudget},
		    {"4096 plane waves", manyWaves, pastBudget},
		    {"each event fired 100 times", repeated, pastBudget},
		    {"200 acquisitions", manyAcquisitions, pastBudget},
		    {"pulse length -2", changed("pulseLength", "-2"),
		     refused + "pulseLength -2 is not a finite value above 0; no events computed\n"},
		    {"pulse frequency 1e-30", changed("pulseFrequency", "1e-30"), refused + "A pulse of 2 cycles at 1e-30 Hz lasts "},
		    {"speed of sound 1e30", changed("speedOfSound", "1e30"), refused + "A pulse of 2 cycles at 5000000 Hz lasts "},
		    {"plane angle range NaN", changed("planeAngleRange", "nan"),
		     refused + "planeAngleRange nan rad is not a finite angle from 0 to 2 pi; no events computed\n"},
		    {"plane angle range 100", changed("planeAngleRange", "100"),
		     refused + "planeAngleRange 100 rad is not a finite angle from 0 to 2 pi; no events computed\n"},
		    {"negative pitch", changedTransducer("pitch", "-0.3"),
		     refused + "Pitch -0.3 is invalid, a finite pitch above 0 is required.\n"},
		    {"negative radius", convex, refused + "Radius of curvature -10 is invalid, a finite radius above 0 is required.\n"},
		    // Frames without a direction or a depth, refused before they fail at the first frame.
		    {"focal depth 0", focusOnTheArray, refused + "focalDepth 0 is not a finite value above 0; no events computed\n"},
		    {"virtual source 0", sourceOnTheArray,
		     refused + "virtualSourceDistance 0 is not a finite value above 0; no events computed\n"},
		    {"convex radius 1e300", flatConvex,
		     refused + "The transducer's radius of curvature 1e+300 mm is too large beside endDepth 40 mm: the frame's "
		               "depth is lost in rounding; no events computed\n"},
		    // The keys a diverging wave needs beyond those of the plane waves it was.
		    {"diverging wave without its source", changed("eventType", "2"),
		     refused + "Incomplete properties during configure: \"virtualSourceDistance\" and \"steeringAngleRange\" "
		               "are missing or not a number (a frame acquisition needs all the keys of its event type, or its "
		               "events as \"events\" blocks)\n"},
		    {"infinite delays", infiniteDelays,
		     "was refused: AcquisitionSequence: Inter event delays must be finite if specified.\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::string path = writeXml(c.sequence, "sequence.xml");
			const RunResult r = velquari({"stream", path, "--frames", "1"});
			EXPECT_EQ(r.exitCode, 3) << r.err;
			EXPECT_NE(r.err.find("velquari: the sequence \"" + path + "\" " + c.message), std::string::npos) << r.err;
			// A refused value is the reason, not followed by a complaint of missing keys.
			EXPECT_EQ(r.err.find("[ERROR] FrameAcquisition: Incomplete properties during configure\n"), std::string::npos)
			    << r.err;
			EXPECT_EQ(r.out, "");
		}

		// The figure of a sequence past the budget, worked out here: 4096 events of 128 channels
		// and 1329 int16 samples (the built-in sequence's frame) in the acquisition the chain images,
		// 2 bytes held twice by the stream and 5 times more by the chain, and 16 bytes of float
		// conversions, per sample.
		const RunResult r = velquari({"stream", writeXml(manyWaves, "sequence.xml"), "--frames", "1"});
		const std::uint64_t channelData = 4096ull * 128 * 1329 * (2 * 2 + 2 * 5 + 16);
		EXPECT_NE(r.err.find("(" + std::to_string(channelData >> 20) + " MiB of channel data, "), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("more than the 1024 MiB budget"), std::string::npos) << r.err;
	}

	TEST_F(ToolTest, StreamHasItsOwnHelp)
	{
		const RunResult r = velquari({"stream", "--help"});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		for (const char* option : {"SEQUENCE", "--frames", "--duration", "--png", "--every", "--record", "--phantom",
		                           "--noise", "--echo-simulator", "--simus-time-limit", "--pixel-type", "--layout", "--rate"})
			EXPECT_NE(r.out.find(option), std::string::npos) << option;
		// The range the timeout takes: above 0, up to a year.
		EXPECT_NE(r.out.find("FLOAT in (0 - 31536000]"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("[0 -"), std::string::npos) << r.out;
		// The numbered files' names as they are written: six digits.
		EXPECT_NE(r.out.find("FILE-000012.png (frame 12: six digits)"), std::string::npos) << r.out;
	}

	/// SIMUS echoes come from the host's embedded Python: with the test's stand-in simulator on the
	/// interpreter's path the simulation runs (and is cached); without it the stream says why and
	/// falls back to its simple echoes.
	TEST_F(ToolTest, StreamWithSimusUsesTheEmbeddedPythonOrFallsBack)
	{
		const std::filesystem::path tmp = scratch.file("tmp");
		std::filesystem::create_directories(tmp);
		setenv("TMPDIR", tmp.c_str(), 1);
		const std::filesystem::path cache =
		    tmp / ("Velquari-" + std::to_string(::geteuid())) / "Quorvane" / "SimulatedChannnelDataStream_cache";
		const auto cachedResults = [&] {
			int count = 0;
			if (std::filesystem::exists(cache))
				for (const auto& entry : std::filesystem::recursive_directory_iterator(cache))
					count += entry.path().string().find("_simus.qxf") != std::string::npos;
			return count;
		};

		setenv("PYTHONPATH", QUORVANE_SOURCE_DIR "/tests/simulation/python", 1);
		const RunResult simulated = velquari({"stream", "--echo-simulator", "simus", "--frames", "2"});
		EXPECT_EQ(simulated.exitCode, 0) << simulated.err;
		EXPECT_EQ(simulated.err.find("falling back"), std::string::npos) << simulated.err;
		EXPECT_EQ(cachedResults(), 1);

		setenv("PYTHONPATH", tmp.c_str(), 1);
		const RunResult fallback = velquari({"stream", "--echo-simulator", "simus", "--frames", "2"});
		EXPECT_EQ(fallback.exitCode, 0) << fallback.err;
		EXPECT_NE(fallback.err.find("SIMUS simulation is not available: Python interpreter could not import pymust."),
		          std::string::npos)
		    << fallback.err;
		EXPECT_NE(fallback.err.find("SIMUS simulation failed, falling back to simple echos"), std::string::npos)
		    << fallback.err;
		unsetenv("PYTHONPATH");
		unsetenv("TMPDIR");
	}

	/// A simulator that never returns (here: sleeps for days) must not hang the run: past the time
	/// limit the stream says so and streams simple echoes; the run ends as asked.
	TEST_F(ToolTest, StreamWithASimulatorThatNeverReturnsFallsBackAfterTheTimeLimit)
	{
		const std::string& limit = neverReturningSimusLimit;
		const RunResult r = velquariWithNeverReturningSimus(
		    {"stream", "--echo-simulator", "simus", "--simus-time-limit", limit, "--frames", "2"});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		for (const std::string& message :
		     {"[INFO] SimulatedChannelDataStream: SIMUS simulation of 11 events and 1 scatterers started (time limit " +
		          limit + " s)\n",
		      "[WARNING] SimulatedChannelDataStream: SIMUS simulation did not end within its time limit of " + limit +
		          " s and was interrupted\n",
		      std::string("[WARNING] SimulatedChannelDataStream: SIMUS simulation failed, falling back to simple echos\n"),
		      std::string("[stream] 2 frames in ")})
			EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
	}

	/// An import of the simulator that does not return within the time limit (here: it sleeps for
	/// two minutes, and its simulations would then work) is given up on like a simulation: the
	/// stream says why and streams simple echoes at once, and the run ends before the import does.
	TEST_F(ToolTest, StreamWithASimulatorWhoseImportDoesNotReturnFallsBackAfterTheTimeLimit)
	{
		const std::string& limit = neverReturningSimusLimit;
		const RunResult r = velquariWithSimusStandIn(
		    "import_sleep", 120, {"stream", "--echo-simulator", "simus", "--simus-time-limit", limit, "--frames", "2"});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		for (const std::string& message :
		     {"[WARNING] SimulatedChannelDataStream: SIMUS simulation is not available: Python interpreter could not "
		      "import pymust within the SIMUS time limit of " + limit + " s; the import was interrupted\n",
		      std::string("[WARNING] SimulatedChannelDataStream: SIMUS simulation failed, falling back to simple echos\n"),
		      std::string("[stream] 2 frames in ")})
			EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
		EXPECT_FALSE(simusStandInImportEnded()) << "the run waited for the import";
	}
}

namespace Velquari::Tool::Testing
{
	// The first frame of 11 plane waves beamformed into 12755 rows (the most its scan conversion
	// takes) keeps the chain busy longer than --timeout (over a second on a quiet machine):
	// the message comes when the time is up, while the step is still busy, not once it has finished
	// and the chain is stopped (the tool ends only once the step is done).
	TEST_F(ToolTest, StreamSaysItsTimeoutWhenTheTimeIsUpWhileAStepIsStillBusy)
	{
		using Clock = std::chrono::steady_clock;
		// Longer limits for a machine so loaded that no frame was emitted within the first.
		for (const std::string timeout : {"0.5", "2", "8", "30"})
		{
			SCOPED_TRACE("--timeout " + timeout);
			const pid_t pid = startProgram(toolPath, {"stream", "--frames", "1", "--rows", "12755", "--timeout", timeout}, scratch);
			ASSERT_GT(pid, 0);
			const std::string message = "velquari: no frame came out of the chain within " + timeout + " s (";
			int status = 0;
			bool ended = false;
			std::string err;
			while (!ended && err.find(message) == std::string::npos)
			{
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
				err = readFile(scratch.file("stderr.txt"));
				ended = ::waitpid(pid, &status, WNOHANG) == pid;
			}
			const Clock::time_point said = Clock::now();
			const std::size_t at = err.find(message);
			if (at != std::string::npos && err.compare(at + message.size(), 2, "0 ") == 0 && !ended)
			{
				// Nothing was emitted yet: no step is busy, nothing is shown.
				::kill(pid, SIGKILL);
				::waitpid(pid, &status, 0);
				continue;
			}
			ASSERT_NE(at, std::string::npos) << err;
			// Still busy half a second later: the step was not done when it was said.
			while (!ended && Clock::now() - said < std::chrono::milliseconds(500))
			{
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
				ended = ::waitpid(pid, &status, WNOHANG) == pid;
			}
			EXPECT_FALSE(ended) << "said as the tool ended, exit code " << exitCodeOf(status) << ":\n" << err;
			if (!ended)
			{
				::kill(pid, SIGKILL);
				::waitpid(pid, &status, 0);
			}
			EXPECT_EQ(err.find(message), err.rfind(message)) << "said once:\n" << err;
			return;
		}
		FAIL() << "no frame was emitted within 30 s";
	}
}
