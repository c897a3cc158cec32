/*
 * Checks SimusContext: its deferred start-up checks and their exact error texts, the refusal of
 * simulations off the creating thread or without events, and the call text and named inputs handed
 * to the script's `simulate`. It also covers the checks on what the script and pymust.simus
 * return, and the time limit that gives up on slow imports and simulations. Both fixtures derive
 * from Testing::SimusFixture, which supplies the script repository `scripts`, the `tmp` directory,
 * the simus call counter and the cache directory. The tests change the shared interpreter's state
 * (sys.modules, sys.path, builtins, pymust.behaviour) and put it back, so each arrange has a
 * matching restore. Most restores run before the expectations, so that a failed check does not
 * leave the interpreter broken for later tests.
 */
#include "simulation/SimusContext.h"

#include "simulation/SimusCache.h"

#include "simulation/SimusTestSupport.h"
#include "support/LogCapture.h"

#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/PointCloud.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <thread>

namespace Velquari::US
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using Testing::planeWaveAcquisition;
		using Testing::focusedAcquisition;
		// Log category that every log assertion below filters on; warnings, errors and info lines
		// from SimusContext are expected under this name.
		constexpr const char* category = "SimulatedChannelDataStream";

		/// A script for the result checks: `simulate` returns what `body` evaluates to, and keeps its
		/// arguments in `captured`.
		std::string scriptReturning(const std::string& body)
		{
			// one_set builds `images` zero images of numpy shape (2, 8, width), which the host
			// reads as width x 8 x 2; for example, width 4 gives the dimensions (4, 8, 2) checked
			// at the end of ResultChecksInOrder. `kind` defaults to 2, while kind 1 is refused.
			// The global `captured` keeps the positional arguments so that
			// Testing::pythonValues("captured[i]") can read them back afterwards.
			return "import numpy as np\nimport velquari\n"
			       "def one_set(images=1, width=4, kind=2):\n"
			       "    s = velquari.SharedImageSet([velquari.SharedImage(np.zeros((2, 8, width), np.float32)) "
			       "for _ in range(images)])\n"
			       "    s.kind = kind\n"
			       "    return s\n"
			       "def simulate(*arguments):\n"
			       "    global captured\n"
			       "    captured = arguments\n"
			       "    return " +
			       body + "\n";
		}

		// Shared setup: a 16-element linear transducer whose 16 and 0.3 reappear as they stand in
		// the call text, and two scatterers.
		class SimusContextTest : public Testing::SimusFixture
		{
		protected:
			// Static, so that lambdas with an empty capture list inside the tests can still reach
			// the interpreter.
			static PythonInterpreterInterface& python() { return Testing::python(); }

			Transducer linear = Transducer::createLinear(16, 0.3);
			// Two scatterers: their count appears in the "started" log line, and their coordinates
			// are compared with captured[2].points.
			std::vector<Eigen::Vector3d> scatterers{{0.1, 10, 0}, {-2, 14, 0}};
		};

		// One zero offset per event, so the offsets always match the event count; an acquisition
		// without events gets an empty vector.
		std::vector<Eigen::Vector3d> noOffsets(const FrameAcquisition& acquisition)
		{
			return std::vector<Eigen::Vector3d>(acquisition.events().size(), Eigen::Vector3d::Zero());
		}
	}

	// The start-up checks run at the first simulation (or when asked): creating the context, as
	// the GUI does before its window shows, imports nothing.
	TEST_F(SimusContextTest, AvailableWithTheScriptThePythonPluginAndThePackagesOnceChecked)
	{
		// pymust leaves sys.modules but is kept in `working`, so that an import during
		// construction would show up as a fresh entry.
		python().execute("import sys\nworking = sys.modules.pop('pymust')");
		SimusContext context;
		const bool importedAtCreation = Testing::pythonTrue("'pymust' in sys.modules");
		// pymust is put back before any expectation runs, so a failure here cannot leave it
		// missing for later tests.
		python().execute("sys.modules['pymust'] = working");
		EXPECT_FALSE(importedAtCreation);
		EXPECT_FALSE(context.available());
		EXPECT_EQ(context.errorText(), "");
		// Only initialize runs the checks; before it the context is unavailable yet reports no
		// error.
		context.initialize();
		EXPECT_TRUE(context.available());
		EXPECT_EQ(context.errorText(), "");
	}

	TEST_F(SimusContextTest, StartUpFailuresAreReportedByEverySimulation)
	{
		// `arrange` breaks one prerequisite and `restore` undoes it right after initialize, so
		// `error` must be the text the context stored at initialize time.
		struct Case
		{
			const char* what;
			std::function<void()> arrange;
			std::function<void()> restore;
			std::string error;
		};
		// A plugin that is never initialised, registered under the Python plugin's name with the
		// Loaded state in place of the real one.
		PythonPlugin notInitialised;
		const Case cases[] = {
		    {"no script", [&] { Resource::removeRepository(&scripts); }, [&] { Resource::addRepository(&scripts); },
		     "Could not load the SIMUS python script"},
		    {"no interpreter listed as initialised",
		     [&] {
			     PluginManager::remove(&Testing::pythonPlugin());
			     PluginManager::add("Velquari.Python", &notInitialised, PluginManager::Loaded);
		     },
		     [&] {
			     PluginManager::remove(&notInitialised);
			     PluginManager::add("Velquari.Python", &Testing::pythonPlugin(), PluginManager::Initialized);
		     },
		     "Python Interpreter was not found. Please specify one in the Application Settings."},
		    {"a script that raises", [&] { scripts.replace("import numpy\nraise RuntimeError('broken script')\n"); },
		     [] {}, "Python interpreter could not execute the script: RuntimeError: broken script"},
		};
		// A plane-wave acquisition with 2 events, used only to call simulate after each failed
		// start-up.
		const FrameAcquisition acquisition = planeWaveAcquisition(linear, 2, 16);
		for (const Case& c : cases)
		{
			// Arrange, create and initialize, then restore: the expectations run on a working
			// setup, so they prove the context kept the failure it found.
			c.arrange();
			SimusContext context;
			context.initialize();
			c.restore();
			EXPECT_FALSE(context.available()) << c.what;
			EXPECT_EQ(context.errorText(), c.error) << c.what;
			// The capture starts after initialize, so only the warning logged by simulate is
			// matched.
			LogCapture log;
			EXPECT_EQ(context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), false), nullptr);
			EXPECT_TRUE(log.contains(Log::Warning, category, "SIMUS simulation is not available: " + c.error)) << c.what;
		}
		// No case reached pymust.simus.
		EXPECT_EQ(simusCalls(), 0);
	}

	TEST_F(SimusContextTest, AMissingPymustIsNamedAndNumpyIsNotTried)
	{
		// pymust off the import path, and every import from here on recorded.
		python().execute(R"(
import builtins, sys
stand_in = [p for p in sys.path if p.endswith('tests/simulation/python')]
for p in stand_in:
    sys.path.remove(p)
for name in [n for n in sys.modules if n == 'pymust' or n.startswith('pymust.')]:
    del sys.modules[name]
imported = []
original_import = builtins.__import__
def recording_import(name, *args, **kwargs):
    imported.append(name)
    return original_import(name, *args, **kwargs)
builtins.__import__ = recording_import
)");
		// The import check runs while builtins.__import__ records every name and the pymust
		// directory is off sys.path.
		SimusContext context;
		context.initialize();
		// The recording hook and the removed path entries are put back before the recorded names
		// are read.
		python().execute("builtins.__import__ = original_import\nsys.path[0:0] = stand_in");
		const bool velquariTried = Testing::pythonTrue("'velquari' in imported");
		const bool pymustTried = Testing::pythonTrue("'pymust' in imported");
		// The checks import velquari and then pymust, and they stop at the failing pymust import,
		// so numpy is never attempted.
		const bool numpyTried = Testing::pythonTrue("'numpy' in imported");

		EXPECT_FALSE(context.available());
		// The error text is a fixed sentence followed by Python's "Type: message" form of the
		// exception.
		EXPECT_EQ(context.errorText(),
		          "Python interpreter could not import pymust. Make sure that the package is installed for the selected "
		          "interpreter. Python error: ModuleNotFoundError: No module named 'pymust'");
		EXPECT_TRUE(velquariTried);
		EXPECT_TRUE(pymustTried);
		EXPECT_FALSE(numpyTried);
	}

	// A pymust that fails while it is imported: the error text carries Python's own message.
	TEST_F(SimusContextTest, APymustThatFailsAtImportIsReportedWithPythonsMessage)
	{
		// `source` becomes broken/pymust/__init__.py. An exception without a message is reported
		// by its type alone, as in the "RuntimeError" case.
		struct Case
		{
			const char* source;
			std::string pythonError;
		};
		const Case cases[] = {
		    {"def simus(:\n", "SyntaxError: invalid syntax (__init__.py, line 1)"},
		    {"raise RuntimeError('no licence for the simulator')\n", "RuntimeError: no licence for the simulator"},
		    {"raise RuntimeError()\n", "RuntimeError"},
		    {"import a_module_that_is_not_installed\n",
		     "ModuleNotFoundError: No module named 'a_module_that_is_not_installed'"},
		};
		// Lives in the fixture's temporary directory and is reused by every case.
		const std::filesystem::path broken = tmp.path() / "broken";
		for (const Case& c : cases)
		{
			std::filesystem::create_directories(broken / "pymust");
			// std::ios::trunc overwrites the previous case's source, so each import sees only its
			// own text.
			std::ofstream(broken / "pymust" / "__init__.py", std::ios::trunc) << c.source;
			// The broken directory goes first on sys.path so it shadows the working pymust. The
			// loaded pymust modules move to `working` so that the import really runs again.
			python().execute("import sys\n"
			                 "sys.path.insert(0, '" + broken.string() + "')\n"
			                 "working = {n: m for n, m in sys.modules.items() if n == 'pymust' or n.startswith('pymust.')}\n"
			                 "for n in working:\n    del sys.modules[n]\n");
			SimusContext context;
			context.initialize();
			// The broken modules are dropped, the working ones restored and the path entry removed
			// before the expectations.
			python().execute("for n in [n for n in sys.modules if n == 'pymust' or n.startswith('pymust.')]:\n"
			                 "    del sys.modules[n]\n"
			                 "sys.modules.update(working)\n"
			                 "sys.path.remove('" + broken.string() + "')\n");
			EXPECT_FALSE(context.available()) << c.source;
			EXPECT_EQ(context.errorText(), "Python interpreter could not import pymust. Make sure that the package is installed "
			                               "for the selected interpreter. Python error: " + c.pythonError);
		}
	}

	TEST_F(SimusContextTest, OnlyTheCreatingThreadSimulates)
	{
		// Created on the main thread; simulate from any other thread is refused.
		SimusContext context;
		const FrameAcquisition acquisition = planeWaveAcquisition(linear, 2, 16);
		LogCapture log;
		std::unique_ptr<SharedImage> fromWorker;
		// The worker uses the same context, which is why the result goes through `fromWorker` and
		// is read only after join.
		std::thread worker([&] {
			fromWorker = context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), false);
		});
		worker.join();
		// The refusal returns null, logs an error and never calls pymust.simus.
		EXPECT_EQ(fromWorker, nullptr);
		EXPECT_TRUE(log.contains(Log::Error, category, "Simulation must be performed on the main thread"));
		EXPECT_EQ(simusCalls(), 0);
		// The same context still works on the creating thread, without an explicit initialize,
		// because the checks run at the first simulation.
		EXPECT_NE(context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), false), nullptr);
	}

	TEST_F(SimusContextTest, AnAcquisitionWithoutEventsIsSkipped)
	{
		SimusContext context;
		LogCapture log;
		// A default FrameAcquisition has no events, so it is paired with empty offsets. It is
		// skipped with a debug message before any call.
		EXPECT_EQ(context.simulate(FrameAcquisition(), ChannelDataLayout(), scatterers, {}, false), nullptr);
		EXPECT_TRUE(log.contains(Log::Debug, category, "FrameAcquisition is empty, skipping simulation of echos"));
		EXPECT_EQ(simusCalls(), 0);
	}

	TEST_F(SimusContextTest, CallTextCarriesTheFirstEventInTheModelsUnitsAndTheRadiusInMetres)
	{
		// Convex transducers with radii 40 and 61.5, to show how the radius is written.
		const Transducer convex = Transducer::createConvex(16, 0.3, 40);
		const Transducer convexOdd = Transducer::createConvex(16, 0.25, 61.5);
		// Linear: the last argument is np.inf. The sixth is 20000000 here, and 31250000 when
		// 31.25e6 is passed, written as an integer. The convex radii 40 and 61.5 become 0.040000
		// and 0.061500: divided by 1000 and printed with six decimals. The pitch 0.25 stays as
		// given.
		EXPECT_EQ(SimusContext::callText(planeWaveAcquisition(linear, 2, 16)),
		          "simulate(delays_image, receive_aperture_indices, scatterers, scatterer_offsets, 1540000, 20000000, 2, "
		          "5000000, 16, 0.3, np.inf)");
		EXPECT_EQ(SimusContext::callText(planeWaveAcquisition(convex, 2, 16, 31.25e6)),
		          "simulate(delays_image, receive_aperture_indices, scatterers, scatterer_offsets, 1540000, 31250000, 2, "
		          "5000000, 16, 0.3, 0.040000)");
		EXPECT_EQ(SimusContext::callText(planeWaveAcquisition(convexOdd, 2, 16)),
		          "simulate(delays_image, receive_aperture_indices, scatterers, scatterer_offsets, 1540000, 20000000, 2, "
		          "5000000, 16, 0.25, 0.061500)");
	}

	TEST_F(SimusContextTest, InputsAreBoundByName)
	{
		// The returned width of 12 matches the receive aperture of 12, so the result checks pass
		// and only the inputs are examined.
		scripts.replace(scriptReturning("one_set(width=12)"));
		SimusContext context;
		context.initialize();
		ASSERT_TRUE(context.available()) << context.errorText();
		// Two beams with a transmit aperture of 8 of the 16 elements and a receive aperture of 12.
		const FrameAcquisition acquisition = focusedAcquisition(linear, 2, 8, 12);
		// One offset per event; the second is nonzero so its coordinates can be told apart in
		// captured[3].
		const std::vector<Eigen::Vector3d> offsets{{0, 0, 0}, {0.5, -0.25, 0}};
		ASSERT_NE(context.simulate(acquisition, ChannelDataLayout(), scatterers, offsets, false), nullptr);

		// The delays arrive flattened, with 16 elements per event, so element x of event e sits at
		// e * 16 + x. Elements outside the transmit aperture hold -1.0. Those inside take
		// calculateDelays' entry shifted by apertureFirst: with an apertureFirst of 4, element 5
		// would hold expected[1].
		const std::vector<double> delays = Testing::pythonValues("captured[0]");
		ASSERT_EQ(delays.size(), 16u * 2u);
		for (int e = 0; e < 2; ++e)
		{
			const PulseEchoEvent::Transmit& transmit = acquisition.events()[std::size_t(e)].transmit;
			const std::vector<double> expected = transmit.calculateDelays(linear);
			for (int x = 0; x < 16; ++x)
			{
				const bool fires = x >= transmit.apertureFirst && x <= transmit.apertureLast;
				EXPECT_EQ(delays[std::size_t(e * 16 + x)], fires ? expected[std::size_t(x - transmit.apertureFirst)] : -1.0)
				    << "event " << e << " element " << x;
			}
		}
		// The delays are float64 with numpy shape (1, 2, 16), which the flat order above reads as
		// a row per event and a column per element.
		EXPECT_TRUE(Testing::pythonTrue("captured[0][0].numpy().dtype == np.float64 and captured[0][0].numpy().shape == (1, 2, 16)"));

		// Two int32 values per event, the receive apertureFirst then apertureLast, so 2 events
		// give 4 values.
		const std::vector<double> apertures = Testing::pythonValues("captured[1]");
		ASSERT_EQ(apertures.size(), 4u);
		for (int e = 0; e < 2; ++e)
		{
			EXPECT_EQ(apertures[std::size_t(2 * e)], acquisition.events()[std::size_t(e)].receive.apertureFirst);
			EXPECT_EQ(apertures[std::size_t(2 * e + 1)], acquisition.events()[std::size_t(e)].receive.apertureLast);
		}
		EXPECT_TRUE(Testing::pythonTrue("captured[1][0].numpy().dtype == np.int32"));

		// Scatterers arrive as a point cloud with unit weights; offsets arrive as a point cloud
		// with no weights.
		EXPECT_TRUE(Testing::pythonTrue("np.array_equal(captured[2].points, [[0.1, 10, 0], [-2, 14, 0]])"));
		EXPECT_TRUE(Testing::pythonTrue("np.array_equal(captured[2].weights, [1.0, 1.0])"));
		EXPECT_TRUE(Testing::pythonTrue("np.array_equal(captured[3].points, [[0, 0, 0], [0.5, -0.25, 0]])"));
		EXPECT_TRUE(Testing::pythonTrue("captured[3].weights is None"));
		// The remaining arguments equal the callText numbers of a default plane-wave acquisition
		// on this transducer.
		EXPECT_TRUE(Testing::pythonTrue("captured[4:] == (1540000, 20000000, 2, 5000000, 16, 0.3, np.inf)"));
	}

	TEST_F(SimusContextTest, ResultChecksInOrder)
	{
		struct Case
		{
			const char* returned;
			// `message` is matched in the Error log; every case here has one.
			std::string message;  ///< empty: no message
		};
		// Two sets, an empty tuple, None and a set of two images all fail the same count check.
		const std::string count = "Python interpreter did not return the expected number of results";
		const Case cases[] = {
		    {"(one_set(), one_set())", count},
		    {"()", count},
		    {"None", count},
		    {"one_set(images=2)", count},
		    {"velquari.PointCloud(np.zeros((1, 3)))", "Python interpreter did not return the results"},
		    {"one_set(kind=1)", "Python interpreter did not return the results"},
		    {"1 / 0", "Python interpreter could not execute the script: ZeroDivisionError: division by zero"},
		    {"'text'", "Python interpreter could not execute the script: Python returned an object of type str, which is "
		               "not host data (an image set or a point cloud)"},
		};
		const FrameAcquisition acquisition = planeWaveAcquisition(linear, 2, 4);
		for (const Case& c : cases)
		{
			scripts.replace(scriptReturning(c.returned));
			SimusContext context;
			context.initialize();
			ASSERT_TRUE(context.available()) << context.errorText();
			LogCapture log;
			// A true last argument is used with the cache check below: after any failure,
			// simusCacheDirectory must be empty.
			EXPECT_EQ(context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), true), nullptr)
			    << c.returned;
			EXPECT_TRUE(log.contains(Log::Error, category, c.message)) << c.returned;
			// Besides the error, each failure logs exactly one warning.
			EXPECT_EQ(log.count(Log::Warning), 1) << c.returned;
			// A failed simulation stores nothing.
			EXPECT_TRUE(simusCacheDirectory().scan(0).empty()) << c.returned;
		}

		// One set of one image: its image, cloned.
		scripts.replace(scriptReturning("one_set()"));
		SimusContext context;
		const std::unique_ptr<SharedImage> image =
		    context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), false);
		ASSERT_NE(image, nullptr);
		EXPECT_EQ(image->descriptor().dimensions(), Eigen::Vector3i(4, 8, 2));
	}

	// What the script returns must fit the frame acquisition: float samples of one channel, a column
	// per receiving element and a slice per event. Anything else is refused and not cached.
	TEST_F(SimusContextTest, ResultsThatDoNotFitTheFrameAreRefusedAndNotCached)
	{
		// Builds the expected refusal text from the host-side width, height and slice counts and
		// the integer pixel type of what was returned.
		const auto expected = [](int width, int height, int slices, int pixelType) {
			return "The SIMUS script returned " + std::to_string(width) + " x " + std::to_string(height) + " x " +
			       std::to_string(slices) + " samples of pixel type " + std::to_string(pixelType) +
			       " with 1 channels; expected 4 channels x any samples x 2 events of pixel type " +
			       std::to_string(int(PixelType::Float)) + " (float) with 1 channel";
		};
		// Wraps any numpy array in a one-image set of kind 2. The walrus expression builds the set
		// inside the tuple, and [1] returns it.
		const auto setOf = [](const std::string& array) {
			return "(lambda a: (setattr(s := velquari.SharedImageSet([velquari.SharedImage(a)]), 'kind', 2), s)[1])(" +
			       array + ")";
		};
		// Too many columns (5) and too few (3) for 4 channels, 3 slices for 2 events, and float64
		// and int16 samples of the right shape. A numpy shape (3, 8, 4) is reported as 4 x 8 x 3.
		const std::pair<std::string, std::string> cases[] = {
		    {"one_set(width=5)", expected(5, 8, 2, PixelType::Float)},
		    {"one_set(width=3)", expected(3, 8, 2, PixelType::Float)},
		    {setOf("np.zeros((3, 8, 4), np.float32)"), expected(4, 8, 3, PixelType::Float)},
		    {setOf("np.zeros((2, 8, 4), np.float64)"), expected(4, 8, 2, PixelType::Double)},
		    {setOf("np.zeros((2, 8, 4), np.int16)"), expected(4, 8, 2, PixelType::Int16)},
		};
		// An acquisition whose frame expects 4 channels, so one_set's default width would fit.
		const FrameAcquisition acquisition = planeWaveAcquisition(linear, 2, 4);
		for (const auto& [returned, message] : cases)
		{
			SCOPED_TRACE(returned);
			scripts.replace(scriptReturning(returned));
			SimusContext context;
			LogCapture log;
			EXPECT_EQ(context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), true), nullptr);
			// Refusals of this kind are logged as warnings, unlike the errors of
			// ResultChecksInOrder.
			EXPECT_TRUE(log.contains(Log::Warning, category, message));
			EXPECT_TRUE(simusCacheDirectory().scan(0).empty());
		}
	}

	// A simulator that gives NaN after the script's calibration call (or infinities) must not
	// reach the frames, where integer samples would all become -32768, nor the cache.
	TEST_F(SimusContextTest, NonFiniteEchoesAreRefusedAndNotCached)
	{
		const FrameAcquisition acquisition = planeWaveAcquisition(linear, 2, 16);
		// Exact text expected in the Error log for both cases.
		const std::string refused = "SIMUS echoes hold values that are not finite numbers (NaN or infinite); they are not used";
		struct Case
		{
			const char* what;
			std::function<void()> arrange;
		};
		const Case cases[] = {
		    {"the stand-in simulator gives NaN after its first call",
		     [] { python().execute("import pymust\npymust.behaviour = 'nan_after_first'"); }},
		    {"a script that returns an infinite sample", [this] {
			     // The array's numpy index (1, 2, 3) is event 1, sample 2, element 3; only that
			     // sample is -inf.
			     scripts.replace(scriptReturning("(lambda a: (a.__setitem__((1, 2, 3), -np.inf), "
			                                     "setattr(s := velquari.SharedImageSet([velquari.SharedImage(a)]), 'kind', 2), "
			                                     "s)[2])(np.zeros((2, 8, 16), np.float32))"));
		     }},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			// Reset before `arrange`, so neither case inherits the other's behaviour.
			python().execute("import pymust\npymust.reset()");
			c.arrange();
			SimusContext context;
			context.initialize();
			ASSERT_TRUE(context.available()) << context.errorText();
			LogCapture log;
			EXPECT_EQ(context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), true), nullptr);
			EXPECT_TRUE(log.contains(Log::Error, category, refused));
			EXPECT_TRUE(simusCacheDirectory().scan(0).empty()) << "nothing is cached";
		}
		// A working simulator afterwards simulates anew: no cached NaN stands in its way.
		python().execute("import pymust\npymust.reset()");
		scripts.replace(scriptReturning("one_set(width=16)"));
		SimusContext context;
		EXPECT_NE(context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), true), nullptr);
	}

	// Each simulation says when it starts and how long it took; one that outlives its time limit is
	// interrupted and yields nothing, so that the stream falls back instead of hanging.
	TEST_F(SimusContextTest, ASimulationPastItsTimeLimitIsInterrupted)
	{
		const FrameAcquisition acquisition = planeWaveAcquisition(linear, 2, 16);
		const auto simulate = [&](SimusContext& context) {
			return context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), false);
		};
		// The start line names the event and scatterer counts and the limit as it is printed:
		// "180" for the default, "0.5" for the short one.
		const auto started = [](const char* limit) {
			return "SIMUS simulation of 2 events and 2 scatterers started (time limit " + std::string(limit) + " s)";
		};
		const std::string timedOut = "SIMUS simulation did not end within its time limit of 0.5 s and was interrupted";
		const std::string stillRunning =
		    "An interrupted SIMUS simulation has not ended yet; no other simulation starts until it does";
		// "SIMUS simulation took " is 22 characters and " s" is 2, so requiring more than 26
		// characters leaves at least 3 for the duration, as in "SIMUS simulation took 0.12 s" (28
		// characters).
		const auto tookLogged = [](const LogCapture& log) {
			for (const auto& e : log.entries())
				if (e.level == Log::Info && e.category == category && e.message.rfind("SIMUS simulation took ", 0) == 0 &&
				    e.message.size() > 26 && e.message.compare(e.message.size() - 2, 2, " s") == 0)
					return true;
			return false;
		};

		SimusContext context;
		context.initialize();
		ASSERT_TRUE(context.available()) << context.errorText();
		// A fresh context starts with a limit of 180 s.
		EXPECT_EQ(context.timeLimit(), 180.0) << "a few minutes by default";
		// Simulates as soon as no interrupted simulation runs any more (within 20 s).
		const auto simulateOnceFree = [&] {
			std::unique_ptr<SharedImage> image;
			for (int attempt = 0; attempt < 200 && !image; ++attempt)
			{
				image = simulate(context);
				if (!image)
					std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
			return image;
		};
		// Simulations that end run under the default limit: on a busy machine even this small one
		// may outlast the short limit that the ones that never end get.
		const auto withShortLimit = [&] {
			context.setTimeLimit(0.5);
			std::unique_ptr<SharedImage> image = simulate(context);
			context.setTimeLimit(SimusContext::kDefaultTimeLimit);
			return image;
		};
		{
			LogCapture log;
			// A normal run logs its start with the default limit and its duration.
			EXPECT_NE(simulate(context), nullptr);
			EXPECT_TRUE(log.contains(Log::Info, category, started("180")));
			EXPECT_TRUE(tookLogged(log));
		}
		{
			// Python instructions that never end: interrupted at once, and the interpreter is free again.
			python().execute("import pymust\npymust.behaviour = 'busy'");
			LogCapture log;
			EXPECT_EQ(withShortLimit(), nullptr);
			EXPECT_TRUE(log.contains(Log::Info, category, started("0.5")));
			EXPECT_TRUE(log.contains(Log::Warning, category, timedOut));
			EXPECT_FALSE(tookLogged(log));
			python().execute("pymust.behaviour = 'normal'");
			// The interrupted loop may still be unwinding, so the retry loop waits until
			// simulations run again.
			EXPECT_NE(simulateOnceFree(), nullptr) << "the interrupted loop ended";
		}
		{
			// A call blocked outside Python (a wait the test ends) ends only when it returns: no
			// other simulation starts meanwhile, and afterwards they run again.
			python().execute("pymust.behaviour = 'blocked'");
			LogCapture log;
			EXPECT_EQ(withShortLimit(), nullptr);
			EXPECT_TRUE(log.contains(Log::Warning, category, timedOut));
			python().execute("pymust.behaviour = 'normal'");
			// While the blocked call runs, a new simulate is refused at once with stillRunning,
			// even with normal behaviour.
			EXPECT_EQ(simulate(context), nullptr);
			EXPECT_TRUE(log.contains(Log::Warning, category, stillRunning));
			python().execute("pymust.release.set()");
			EXPECT_NE(simulateOnceFree(), nullptr) << "simulations run again once the interrupted one ended";
			// Cleared so that a later 'blocked' run waits again.
			python().execute("pymust.release.clear()");
		}
	}

	// A simulator returning far more rows than the frame holds: the script keeps the frame's samples.
	TEST_F(SimusContextTest, TheScriptKeepsOnlyTheSamplesOfTheFrame)
	{
		const FrameAcquisition acquisition = planeWaveAcquisition(linear, 2, 16);
		const PulseEchoEvent::Receive& receive = acquisition.events().front().receive;
		// The frame's sample count is the sampling frequency times the end time, truncated to int.
		const int frameSamples = int(receive.samplingFrequency * receive.endTime);
		// 'tall' makes pymust.simus return more rows than this frame count.
		python().execute("import pymust\npymust.behaviour = 'tall'");
		SimusContext context;
		const std::unique_ptr<SharedImage> echoes =
		    context.simulate(acquisition, ChannelDataLayout(), scatterers, noOffsets(acquisition), false);
		ASSERT_NE(echoes, nullptr);
		// Only frameSamples rows are kept for each of the 16 elements and 2 events.
		EXPECT_EQ(echoes->descriptor().dimensions(), Eigen::Vector3i(16, frameSamples, 2));
		// The stand-in's echo at row 100 (1.0, the calibration peak) is kept where it was.
		EXPECT_EQ(static_cast<const TypedImage<float>&>(echoes->mem()).at(3, 100, 1), 1.0f);
	}
}

namespace Velquari::US
{
	namespace
	{
		// Same transducer and scatterers as SimusContextTest, plus a 2-event plane-wave
		// acquisition and its two zero offsets as members.
		class SimusAnswerTest : public Testing::SimusFixture
		{
		protected:
			Transducer linear = Transducer::createLinear(16, 0.3);
			std::vector<Eigen::Vector3d> scatterers{{0.1, 10, 0}, {-2, 14, 0}};
			FrameAcquisition acquisition = Testing::planeWaveAcquisition(linear, 2, 16);
			std::vector<Eigen::Vector3d> offsets = std::vector<Eigen::Vector3d>(2, Eigen::Vector3d::Zero());
		};
	}

	// An import that outlasts the time limit, blocked in C (a wait) or running Python (a loop), is
	// given up on like a simulation: SIMUS is unavailable and the simulation yields nothing without
	// waiting for the import, so that the stream falls back instead of hanging. Neither import ends
	// by itself (the wait ends when the test says so, the loop would run for decades), so that
	// their ending tells what happened whatever the machine's load.
	TEST_F(SimusAnswerTest, AnImportPastTheTimeLimitIsGivenUp)
	{
		// The warning that simulate logs when the import was given up.
		const std::string unavailable = "SIMUS simulation is not available: Python interpreter could not import pymust "
		                                "within the SIMUS time limit of 0.5 s; the import was interrupted";
		// The counter is reset to 0 before each case, and the check waits for it to read 1.
		const auto importEnded = [] { return Testing::pythonTrue("builtins.pymust_imports_ended == 1"); };
		// Both behaviours are chosen through environment variables read when pymust is imported.
		// The sleep of 1e9 s keeps the loop from ending by itself.
		for (const std::string behaviour : {"import_blocked", "import_busy"})
		{
			SCOPED_TRACE(behaviour);
			// The loaded pymust modules move to `working` so that the next import really runs the
			// chosen behaviour.
			Testing::python().execute("import builtins, os, sys, threading\n"
			                          "builtins.pymust_imports_ended = 0\n"
			                          "builtins.pymust_import_release = threading.Event()\n"
			                          "working = {n: m for n, m in sys.modules.items() if n == 'pymust' or n.startswith('pymust.')}\n"
			                          "for n in working:\n    del sys.modules[n]\n"
			                          "os.environ['PYMUST_STAND_IN'] = '" + behaviour + "'\n"
			                          "os.environ['PYMUST_STAND_IN_SLEEP'] = '1e9'\n");
			LogCapture log;
			std::unique_ptr<SharedImage> echoes;
			{
				// Scoped, so the context is also destroyed before the checks; neither simulate nor
				// destruction may wait for the import.
				SimusContext context;
				context.setTimeLimit(0.5);
				echoes = context.simulate(acquisition, ChannelDataLayout(), scatterers, offsets, false);
			}
			if (behaviour == "import_blocked")
			{
				// The blocked import can only end after the release below, so an ended import here
				// would mean simulate had waited for it.
				EXPECT_FALSE(importEnded()) << "the simulation waited for the import";
			}
			// The given-up import ends: the loop through the interruption, the wait once released.
			Testing::python().execute("del os.environ['PYMUST_STAND_IN']\ndel os.environ['PYMUST_STAND_IN_SLEEP']\n"
			                          "builtins.pymust_import_release.set()");
			// Polls up to 600 times 100 ms, a minute, for the abandoned import to finish.
			bool ended = importEnded();
			for (int i = 0; i < 600 && !ended; ++i)
			{
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
				ended = importEnded();
			}
			EXPECT_TRUE(ended) << "the interrupted import still runs after a minute";
			// The stand-in back in place.
			Testing::python().execute("for n in [n for n in sys.modules if n == 'pymust' or n.startswith('pymust.')]:\n"
			                          "    del sys.modules[n]\n"
			                          "sys.modules.update(working)\n");

			EXPECT_EQ(echoes, nullptr);
			EXPECT_TRUE(log.contains(Log::Warning, category, unavailable));
			// The import never finished, so pymust.simus was never called.
			EXPECT_EQ(simusCalls(), 0);
		}
	}

	// Every answer of pymust.simus (the calibration and each event) must be RF with a row per sample
	// and a column per element, of real numbers; others are refused with a warning, nothing is
	// cached, and the simulation stops at the first one.
	TEST_F(SimusAnswerTest, AnswersOfTheWrongFormAreRefusedAndNotCached)
	{
		struct Case
		{
			const char* behaviour;
			std::string detail;
		};
		// Suffix shared by the shape refusals; 16 is this transducer's element count.
		const std::string shape = "; expected (samples, 16) with at least one sample";
		const Case cases[] = {
		    {"transposed", "an array of shape (16, 200)" + shape},
		    {"half_columns", "an array of shape (200, 8)" + shape},
		    {"no_rows", "an array of shape (0, 16)" + shape},
		    {"one_d", "an array of shape (200,)" + shape},
		    {"three_d", "an array of shape (1, 200, 16)" + shape},
		    {"complex", "values of type complex128, not real numbers"},
		    {"object", "values of type object, not real numbers"},
		    {"list", "a list, not a numpy array"},
		};
		for (const Case& c : cases)
			for (const int from : {0, 1})
			{
				SCOPED_TRACE(::testing::Message() << c.behaviour << (from == 0 ? " in the calibration" : " in an event"));
				// Reset first so the previous case's behaviour and malformed_from do not carry
				// over.
				Testing::python().execute(std::string("pymust.reset()\npymust.behaviour = '") + c.behaviour +
				                          "'\npymust.malformed_from = " + std::to_string(from));
				SimusContext context;
				LogCapture log;
				EXPECT_EQ(context.simulate(acquisition, ChannelDataLayout(), scatterers, offsets, true), nullptr);
				EXPECT_TRUE(log.contains(Log::Warning, category,
				                         "SIMUS answered in a form that is not used: pymust.simus returned " + c.detail));
				EXPECT_EQ(simusCalls(), from + 1);
				EXPECT_TRUE(simusCacheDirectory().scan(0).empty());
			}
	}

	// A view of 10^12 rows costs no memory; every operation on it whole would need terabytes. Only
	// the frame's samples of it are used.
	TEST_F(SimusAnswerTest, AHugeViewIsCroppedBeforeAnyWholeArrayOperation)
	{
		// 'huge_view' makes pymust.simus return a numpy view of 10^12 rows of ones.
		Testing::python().execute("pymust.reset()\npymust.behaviour = 'huge_view'");
		const PulseEchoEvent::Receive& receive = acquisition.events().front().receive;
		// The result must be cropped to this many rows, computed as in
		// TheScriptKeepsOnlyTheSamplesOfTheFrame.
		const int frameSamples = int(receive.samplingFrequency * receive.endTime);
		SimusContext context;
		const std::unique_ptr<SharedImage> echoes =
		    context.simulate(acquisition, ChannelDataLayout(), scatterers, offsets, false);
		ASSERT_NE(echoes, nullptr);
		// The result has dimensions (16, frameSamples, 2); ASSERT stops the test before the loop
		// could read past a smaller image.
		ASSERT_EQ(echoes->descriptor().dimensions(), Eigen::Vector3i(16, frameSamples, 2));
		// Rows of ones, the calibration's peak among them: every echo sample is 1.
		const auto& values = static_cast<const TypedImage<float>&>(echoes->mem());
		// Every sample of both events must be exactly 1.0.
		for (int e = 0; e < 2; ++e)
			for (int y = 0; y < frameSamples; ++y)
				for (int x = 0; x < 16; ++x)
					ASSERT_EQ(values.at(x, y, e), 1.0f) << x << ", " << y << ", " << e;
	}
}
