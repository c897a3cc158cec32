/*
 * Drives the process-wide embedded Python interpreter through PythonPlugin. The python() helper
 * starts the interpreter lazily once, and every test shares it. Before any test runs, a gtest
 * global Environment points VIRTUAL_ENV at a throwaway site-packages folder. errorOf turns
 * execute() failures into their message. holds() evaluates a Python condition into a one-sample
 * image set, because evaluate() returns only host data. The tests cover name persistence, error
 * text, variable scoping, result conversion, numpy and point-cloud mapping, the virtual
 * environment, per-thread interruption, plug-in registration, and a first use from another thread
 * in a separate process.
 */
#include <velquari/Core/PluginManager.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/PointCloud.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Python/PythonPlugin.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace Velquari
{
	namespace
	{
		/// A virtual environment (just its site-packages with one module), activated before Python starts.
		const std::filesystem::path& fakeVirtualEnvironment()
		{
			// Built once per process on first call; the process id in the folder name keeps
			// concurrent runs of the test program apart.
			static const std::filesystem::path path = [] {
				const auto root = std::filesystem::current_path() / ("python-venv-" + std::to_string(::getpid()));
				// Follows the lib/pythonX.Y/site-packages layout for 3.11, the version
				// ItIsTheSystemsPythonWhateverIsOnPath expects.
				const auto packages = root / "lib" / "python3.11" / "site-packages";
				std::filesystem::create_directories(packages);
				// venv_probe exists only in this folder, so importing it proves that the folder is
				// on Python's path.
				std::ofstream(packages / "venv_probe.py") << "where = 'venv'\n";
				return root;
			}();
			return path;
		}

		class Environment : public ::testing::Environment
		{
		public:
			// Runs before any test, and so before python() first starts the interpreter; overwrite
			// is 1, so an inherited VIRTUAL_ENV is replaced.
			void SetUp() override { ::setenv("VIRTUAL_ENV", fakeVirtualEnvironment().c_str(), 1); }
			void TearDown() override
			{
				std::error_code error;
				// The error_code overload keeps a missing or half-removed folder from throwing
				// during tear-down.
				std::filesystem::remove_all(fakeVirtualEnvironment(), error);
			}
		};
		// Registered during static initialisation; gtest takes ownership, and the pointer is kept
		// only so that the call runs.
		const auto* environment = ::testing::AddGlobalTestEnvironment(new Environment);

		PythonInterpreterInterface& python()
		{
			// Function-local statics: the plug-in is built and init() runs once. Every test
			// therefore shares one interpreter and sees names defined by earlier tests.
			static PythonPlugin plugin;
			static const int started = plugin.init();
			// The init result is cached, so a failed start throws on every later call instead of
			// retrying.
			if (started != 0 || !plugin.interpreter())
				throw std::runtime_error("Python did not start");
			return *plugin.interpreter();
		}

		std::string errorOf(const std::string& code)
		{
			try
			{
				python().execute(code);
			}
			catch (const std::exception& e)
			{
				// what() carries Python's exception type and message, e.g. "ZeroDivisionError:
				// division by zero".
				return e.what();
			}
			return "no error";
		}

		std::shared_ptr<SharedImageSet> oneImageSet(std::unique_ptr<MemImage> image)
		{
			auto set = std::make_shared<SharedImageSet>();
			set->add(std::make_shared<SharedImage>(std::move(image)));
			return set;
		}

		/// 1.0 or 0.0 from a Python condition over `variables`, through an image set.
		bool holds(const std::string& condition, const std::map<std::string, std::shared_ptr<Data>>& variables = {})
		{
			// Imported on each call so that holds() works whatever order the tests run in.
			python().execute("import numpy as np\nimport velquari");
			// A Python float makes a float64 array, which is why the sample is read back as a
			// double below.
			const auto result = python().evaluate(
			    "velquari.SharedImageSet([velquari.SharedImage(np.array([[1.0 if (" + condition + ") else 0.0]]))])",
			    variables);
			auto set = std::dynamic_pointer_cast<SharedImageSet>(result.at(0));
			return static_cast<const double*>(set->get(0)->mem().data())[0] == 1.0;
		}
	}

	TEST(PythonInterpreter, NamesDefinedByExecuteStayForLaterCalls)
	{
		// execute() runs in the main module, so `answer` is still defined when holds() evaluates
		// its condition later.
		python().execute("answer = 6 * 7");
		EXPECT_TRUE(holds("answer == 42"));
	}

	TEST(PythonInterpreter, ErrorsCarryPythonsTypeAndMessage)
	{
		EXPECT_EQ(errorOf("1 / 0"), "ZeroDivisionError: division by zero");
		EXPECT_EQ(errorOf("import no_such_package_here"), "ModuleNotFoundError: No module named 'no_such_package_here'");
		EXPECT_EQ(errorOf("raise AssertionError()"), "AssertionError");
		// The syntax error's text is checked only for its prefix and for being the same on two
		// runs.
		EXPECT_EQ(errorOf("def f(:\n  pass"), errorOf("def f(:\n  pass"));
		EXPECT_EQ(errorOf("def f(:\n  pass").rfind("SyntaxError: ", 0), 0u);
		EXPECT_THROW(python().evaluate("undefined_name", {}), std::runtime_error);
	}

	TEST(PythonInterpreter, EvaluatedVariablesDoNotLeakIntoTheMainModule)
	{
		auto set = oneImageSet(MemImage::create(ImageDescriptor(PixelType::Float, 1, 1)));
		// The bound variable comes back as the very same C++ object, compared by pointer.
		EXPECT_EQ(python().evaluate("bound", {{"bound", set}}).at(0), set);
		// Variables given to evaluate() exist only for that call.
		EXPECT_EQ(errorOf("bound"), "NameError: name 'bound' is not defined");
	}

	TEST(PythonInterpreter, ResultsBecomeOneItemPerElement)
	{
		python().execute("import numpy as np\nimport velquari\n"
		                 "def s():\n    return velquari.SharedImageSet([velquari.SharedImage(np.zeros((2, 2), np.float32))])");
		// A tuple or list gives one item per element, with None becoming a null item. An empty
		// tuple gives no items, and a bare None gives one null item.
		EXPECT_EQ(python().evaluate("(s(), s())", {}).size(), 2u);
		EXPECT_EQ(python().evaluate("[s(), None, s()]", {}).size(), 3u);
		EXPECT_EQ(python().evaluate("[s(), None, s()]", {}).at(1), nullptr);
		EXPECT_TRUE(python().evaluate("()", {}).empty());
		const auto none = python().evaluate("None", {});
		ASSERT_EQ(none.size(), 1u);
		EXPECT_EQ(none.front(), nullptr);
		try
		{
			python().evaluate("3", {});
			FAIL() << "an int is not host data";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_STREQ(e.what(), "Python returned an object of type int, which is not host data (an image set or a point cloud)");
		}
	}

	TEST(PythonInterpreter, ImagesBecomeNumpyArraysOfTheirTypeShapeAndSpacing)
	{
		struct Case
		{
			int pixelType;
			const char* dtype;
		};
		const Case cases[] = {{PixelType::Int8, "int8"},       {PixelType::UInt8, "uint8"},   {PixelType::Int16, "int16"},
		                      {PixelType::UInt16, "uint16"},   {PixelType::Int32, "int32"},   {PixelType::UInt32, "uint32"},
		                      {PixelType::Float, "float32"},   {PixelType::Double, "float64"}, {PixelType::HalfFloat, "float16"}};
		for (const Case& c : cases)
		{
			// 4 columns, 3 rows, 2 slices, 2 channels; byte i holds i + 1 (a valid value of every type).
			ImageDescriptor d(c.pixelType, 4, 3, 2, 2);
			d.spacing = {0.1, 0.2, 0.5};
			// The image is filled byte by byte, so the round trip below can compare raw bytes for
			// every pixel type.
			std::unique_ptr<MemImage> image = MemImage::create(d);
			auto* bytes = static_cast<std::uint8_t*>(image->data());
			for (std::size_t i = 0; i < d.byteSize(); ++i)
				bytes[i] = std::uint8_t(i % 50 + 1);
			const std::vector<std::uint8_t> original(bytes, bytes + d.byteSize());
			auto set = oneImageSet(std::move(image));

			EXPECT_TRUE(holds(std::string("s[0].numpy().dtype == np.dtype('") + c.dtype + "')", {{"s", set}})) << c.dtype;
			// numpy's axes are the image's in reverse, with channels last: (slices, rows, columns,
			// channels) = (2, 3, 4, 2).
			EXPECT_TRUE(holds("s[0].numpy().shape == (2, 3, 4, 2) and s[0].spacing == (0.1, 0.2, 0.5)", {{"s", set}}))
			    << c.dtype;
			// Pixel (x, y, z) channel k is array[z, y, x, k].
			EXPECT_TRUE(holds("s[0].numpy().tobytes()[(((1 * 3 + 2) * 4 + 3) * 2 + 1) * s[0].numpy().itemsize] == " +
			                      std::to_string(original[d.index(3, 2, 1) * 2 * std::size_t(d.typeSize()) + 2 * 0 +
			                                              std::size_t(d.typeSize())]),
			                  {{"s", set}}))
			    << c.dtype;

			// Back: a new set from the array, with the spacing given.
			const auto back = std::dynamic_pointer_cast<SharedImageSet>(
			    python()
			        .evaluate("velquari.SharedImageSet([velquari.SharedImage(s[0].numpy(), spacing=s[0].spacing)])", {{"s", set}})
			        .at(0));
			// Passing spacing back in is what makes the rebuilt descriptor equal `d`, spacing
			// included.
			ASSERT_NE(back, nullptr) << c.dtype;
			const MemImage& mem = back->get(0)->mem();
			EXPECT_EQ(mem.descriptor(), d) << c.dtype;
			EXPECT_EQ(std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(mem.data()),
			                                    static_cast<const std::uint8_t*>(mem.data()) + mem.byteSize()),
			          original)
			    << c.dtype;
		}
	}

	TEST(PythonInterpreter, ArraysOfTwoAndThreeAxesAreOneSliceOrOneChannel)
	{
		const auto shapeOf = [](const std::string& array) {
			const auto set = std::dynamic_pointer_cast<SharedImageSet>(
			    python().evaluate("velquari.SharedImageSet([velquari.SharedImage(" + array + ")])", {}).at(0));
			const ImageDescriptor& d = set->get(0)->descriptor();
			// Reported in the descriptor's order, the reverse of numpy's.
			return std::vector<int>{d.width, d.height, d.slices, d.channels};
		};
		python().execute("import numpy as np\nimport velquari");
		// Two axes are rows and columns; three axes add slices, not channels, so both leave one
		// channel.
		EXPECT_EQ(shapeOf("np.zeros((3, 4))"), (std::vector<int>{4, 3, 1, 1}));
		EXPECT_EQ(shapeOf("np.zeros((2, 3, 4), np.int16)"), (std::vector<int>{4, 3, 2, 1}));
		// A transposed view is copied in its logical order.
		const auto set = std::dynamic_pointer_cast<SharedImageSet>(
		    python().evaluate("velquari.SharedImageSet([velquari.SharedImage(np.arange(6.0).reshape(2, 3).T)])", {}).at(0));
		const double* v = static_cast<const double*>(set->get(0)->mem().data());
		// arange(6).reshape(2, 3) is [[0,1,2],[3,4,5]]; its transpose, read row by row, is
		// 0,3,1,4,2,5.
		EXPECT_EQ(std::vector<double>(v, v + 6), (std::vector<double>{0, 3, 1, 4, 2, 5}));
		// One-axis arrays and bool arrays are refused.
		EXPECT_THROW(python().evaluate("velquari.SharedImage(np.zeros(3))", {}), std::runtime_error);
		EXPECT_THROW(python().evaluate("velquari.SharedImage(np.zeros((2, 2), bool))", {}), std::runtime_error);
	}

	TEST(PythonInterpreter, SetsKeepTheirKindOrGetTheKindOfTheirImages)
	{
		python().execute("import numpy as np\nimport velquari");
		const auto kindOf = [](const std::string& code) {
			return std::dynamic_pointer_cast<SharedImageSet>(python().evaluate(code, {}).at(0))->kind();
		};
		// Without an explicit kind, one slice gives kind 1 and three slices kind 2; a kind set
		// from Python is kept.
		EXPECT_EQ(kindOf("velquari.SharedImageSet([velquari.SharedImage(np.zeros((1, 4, 4)))])"), 1);
		EXPECT_EQ(kindOf("velquari.SharedImageSet([velquari.SharedImage(np.zeros((3, 4, 4)))])"), 2);
		python().execute("k = velquari.SharedImageSet([velquari.SharedImage(np.zeros((1, 4, 4)))])\nk.kind = 2");
		EXPECT_EQ(kindOf("k"), 2);
	}

	TEST(PythonInterpreter, PointCloudsWithAndWithoutWeights)
	{
		auto cloud = std::make_shared<PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}, {-4, 5.5, 0}}, 0, 0, "");
		cloud->setWeights({0.5, 2});
		auto bare = std::make_shared<PointCloud>(std::vector<Eigen::Vector3d>{{7, 8, 9}}, 0, 0, "");
		// Points come through as an N×3 array and weights as their own array.
		EXPECT_TRUE(holds("np.array_equal(c.points, [[1, 2, 3], [-4, 5.5, 0]]) and np.array_equal(c.weights, [0.5, 2])",
		                  {{"c", cloud}}));
		// A cloud without weights shows None for them.
		EXPECT_TRUE(holds("b.weights is None and len(b) == 1", {{"b", bare}}));

		const auto made = std::dynamic_pointer_cast<PointCloud>(
		    python().evaluate("velquari.PointCloud(np.array([[1, 2, 3], [4, 5, 6]]), weights=[0.25, 4])", {}).at(0));
		ASSERT_NE(made, nullptr);
		EXPECT_EQ(made->points(), (std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}}));
		EXPECT_EQ(made->weights(), (std::vector<double>{0.25, 4}));
		// A weight count that differs from the point count, or points without three columns, raise
		// an error.
		EXPECT_THROW(python().evaluate("velquari.PointCloud(np.zeros((2, 3)), weights=[1.0])", {}), std::runtime_error);
		EXPECT_THROW(python().evaluate("velquari.PointCloud(np.zeros((2, 2)))", {}), std::runtime_error);
	}

	TEST(PythonInterpreter, TheActivatedVirtualEnvironmentComesFirst)
	{
		EXPECT_TRUE(holds("__import__('venv_probe').where == 'venv'"));
		python().execute("import sys");
		EXPECT_TRUE(holds("sys.path[0].endswith('site-packages') and 'python-venv-' in sys.path[0]"));
	}

	TEST(PythonInterpreter, ItIsTheSystemsPythonWhateverIsOnPath)
	{
		python().execute("import sys");
		// sys.prefix '/usr' and version 3.11 identify the system's interpreter even with the
		// virtual environment active.
		EXPECT_TRUE(holds("sys.prefix == '/usr' and sys.version_info[:2] == (3, 11)"));
	}

	// Another thread can end code that runs Python instructions for ever; the interruption reaches
	// that call only, not the thread's next one nor other threads.
	TEST(PythonInterpreter, InterruptEndsTheCallOfThatThreadWithTimeoutError)
	{
		PythonInterpreterInterface& interpreter = python();
		// The Event tells the main thread that spin() is really looping; interrupting before that
		// could find no running call.
		interpreter.execute("import numpy as np\nimport velquari\nimport threading\nstarted = threading.Event()\n"
		                    "def spin():\n    started.set()\n    while True:\n        pass\n");
		std::string error;
		std::thread spinning([&] {
			try
			{
				interpreter.execute("spin()");
			}
			catch (const std::exception& e)
			{
				error = e.what();
			}
		});
		// This call returning at all shows that the interpreter serves a second thread while the
		// first one loops.
		interpreter.execute("started.wait()");
		EXPECT_FALSE(interpreter.interrupt(std::this_thread::get_id(), "not running here")) << "this thread runs no code";
		EXPECT_TRUE(interpreter.interrupt(spinning.get_id(), "enough"));
		spinning.join();
		// The interruption surfaces as a Python TimeoutError that carries the given text.
		EXPECT_EQ(error, "TimeoutError: enough");
		// Once the thread's call has ended there is nothing left to interrupt, so the call reports
		// false.
		EXPECT_FALSE(interpreter.interrupt(spinning.get_id(), "too late"));
		EXPECT_EQ(interpreter.evaluate("velquari.PointCloud(np.zeros((2, 3)))", {}).size(), 1u)
		    << "the interpreter serves calls as before";
	}

	TEST(PythonPlugin, ListedByTheHostWithItsInterpreter)
	{
		PythonPlugin plugin;
		EXPECT_EQ(plugin.interpreter(), nullptr);
		ASSERT_EQ(plugin.init(), 0);
		ASSERT_NE(plugin.interpreter(), nullptr);
		// Registers the plug-in with the host for the scope of this test only.
		PluginManager::ScopedEntry entry("Velquari.Python", &plugin, PluginManager::Initialized);
		bool found = false;
		for (const PluginManager::Entry& e : PluginManager::get())
			found |= e.plugin == &plugin && e.state == PluginManager::Initialized &&
			         dynamic_cast<PythonPlugin*>(e.plugin) == &plugin;
		EXPECT_TRUE(found);
		// Every plug-in object reaches the one interpreter of the process.
		plugin.interpreter()->execute("shared_between_plugins = 1");
		EXPECT_TRUE(holds("shared_between_plugins == 1"));
	}

	// The first call of all from a thread of its own (the simulated stream runs Python off the
	// creating thread from the first import on), then more calls from that thread and others. In a
	// process of its own: there, nothing has used the interpreter before.
	TEST(PythonInterpreterDeathTest, FirstUseFromAnotherThreadWorks)
	{
		// The threadsafe style re-runs the test program for the child, so in the child nothing has
		// used the interpreter before.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		EXPECT_EXIT(
		    {
			    // The process ends here, without the test environment's tear-down: its folder goes now.
			    const auto leave = [](int code) {
				    std::error_code error;
				    std::filesystem::remove_all(fakeVirtualEnvironment(), error);
				    // std::_Exit ends the child without static destructors or atexit handlers, so
				    // the exit code is exactly the one given.
				    std::_Exit(code);
			    };
			    PythonPlugin plugin;
			    if (plugin.init() != 0)
				    leave(2);
			    PythonInterpreterInterface& interpreter = *plugin.interpreter();
			    const auto calls = [&interpreter] {
				    interpreter.execute("import numpy as np\nimport velquari");
				    interpreter.execute("x = 1");
				    interpreter.evaluate("velquari.PointCloud(np.zeros((1, 3)))", {});
			    };
			    std::thread(calls).join();
			    std::thread(calls).join();
			    calls();
			    leave(0);
		    },
		    ::testing::ExitedWithCode(0), "");
	}
}
