// Channel data through the host's image file: C++ round trips of point-scatterer sets with their
// acquisition, the numpy module tools/qxf.py, and the example-data tool.
#include "support/PointScatterers.h"

#include "model/ChannelData.h"

#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/ImageFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace Velquari::US::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		/// The plug-in registers these at init; here the test does.
		void registerModelComponents()
		{
			// Each name is bound to a factory that makes an empty component of its type, so
			// reading a file can rebuild the components it names; this must run before any file is
			// read, which is why SetUp calls it.
			DataComponentFactory& f = DataComponentFactory::get();
			f.registerComponent("ChannelDataLayout", [] { return std::make_unique<ChannelDataLayout>(); });
			f.registerComponent("FrameAcquisition", [] { return std::make_unique<FrameAcquisition>(); });
			// The names "PulseEchoSequence" and "FrameAcquisition" both make a FrameAcquisition,
			// so a component stored under either name loads as the same type.
			f.registerComponent("PulseEchoSequence", [] { return std::make_unique<FrameAcquisition>(); });
			f.registerComponent("PulseEchoEvent", [] { return std::make_unique<PulseEchoEvent>(); });
			f.registerComponent("Transducer", [] { return std::make_unique<Transducer>(); });
			f.registerComponent("BeamformingRois", [] { return std::make_unique<BeamformingRois>(); });
			// As above, "UltrafastBeamformingRois" and "BeamformingRois" both make a
			// BeamformingRois.
			f.registerComponent("UltrafastBeamformingRois", [] { return std::make_unique<BeamformingRois>(); });
		}

		// ExampleDataTool compares the tool's output against an acquisition built from these
		// values, so they must stay equal to the tool's defaults.
		FrameParameters exampleParameters(EventType type, int events = 11)
		{
			FrameParameters p;
			p.eventType = type;
			p.endDepth = 40;
			p.pulseFrequency = 5e6;
			p.pulseLength = 2;
			p.speedOfSound = 1540000;
			p.maxTransmitAperture = 128;
			p.maxReceiveAperture = 128;
			p.receiveSamplingFrequency = 20e6;
			// With a single event the first plane-wave value is 0 rather than 0.3; for example,
			// `--events 1` gives {0.0, 1, 1}.
			p.planeWave = {events > 1 ? 0.3 : 0.0, 1, events};
			// Likewise the second diverging-wave value is 0 for a single event, so a lone event
			// carries no spread.
			p.divergingWave = {20, events > 1 ? 0.3 : 0.0, 1, events};
			p.focused = {20, 0, 64};
			// Focused frames use 64-wide apertures, which is why ExampleDataTool expects a width
			// of 64 and 64 events for focused mode.
			if (type == EventType::Focused)
				p.maxTransmitAperture = p.maxReceiveAperture = 64;
			return p;
		}

		// Each test works in its own temporary folder, named from the process id and the test
		// name, so parallel runs and different tests never share files.
		class ChannelDataFile : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				registerModelComponents();
				folder = fs::temp_directory_path() /
				         ("qxf-channel-data-" + std::to_string(::getpid()) + "-" +
				          ::testing::UnitTest::GetInstance()->current_test_info()->name());
				// Anything left over from an earlier run that stopped before TearDown is cleared
				// first, so each test starts from an empty folder.
				fs::remove_all(folder);
				fs::create_directories(folder);
			}
			void TearDown() override { fs::remove_all(folder); }

			std::string file(const std::string& name) const { return (folder / name).string(); }
			fs::path folder;
		};

		// std::system returns a wait status, not an exit code. WIFEXITED/WEXITSTATUS extract the
		// code (exit 2 gives 2), and a process ended by a signal gives -1, so it can never match
		// an expected 0, 1 or 2.
		int run(const std::string& command)
		{
			const int status = std::system(command.c_str());
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}

		// Wraps a path in single quotes so that spaces in the temporary folder pass to the shell
		// as one argument.
		std::string quoted(const std::string& text) { return "'" + text + "'"; }

		// Reads the whole file in binary mode so that byte comparisons see exactly what is on
		// disk; a missing file yields an empty string.
		std::string readBytes(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		// Shrinks the example (32 elements, depth 15, 3 events per aperture, 4 focused beams) so
		// that the twelve round trips below stay quick.
		FrameAcquisition smallAcquisition(EventType type)
		{
			FrameParameters p = exampleParameters(type);
			p.endDepth = 15;
			p.maxTransmitAperture = p.maxReceiveAperture = 32;
			p.planeWave.numberEventsPerAperture = p.divergingWave.numberEventsPerAperture = 3;
			p.focused.numberFocusedBeamsTotal = 4;
			return FrameAcquisition(Transducer::createLinear(32, 0.3), p);
		}
	}

	// Covers 3 event types × 2 pixel types × RF/IQ, twelve cases in all, each overwriting the same
	// file; the label `what` names the failing case.
	TEST_F(ChannelDataFile, PointScattererSetsRoundTripExactly)
	{
		using A = ChannelDataLayout::Axis;
		const std::vector<PointScatterer> scatterers = {{{0, 8}, 1}, {{-2, 12}, 0.5}};
		for (EventType type : {EventType::Focused, EventType::PlaneWave, EventType::DivergingWave})
			for (int pixelType : {PixelType::Int16, PixelType::Float})
				for (bool iq : {false, true})
				{
					const FrameAcquisition acquisition = smallAcquisition(type);
					ChannelDataFormat format;
					format.pixelType = pixelType;
					format.iq = iq;
					format.layout = ChannelDataLayout(A::FastTime, A::Channels, A::SlowTime);
					const auto set = pointScattererSet(acquisition, scatterers, format);
					const std::string path = file("set.qxf");
					std::string error;
					ASSERT_TRUE(writeImageSet(*set, path, &error)) << error;
					const auto read = readImageSet(path, &error);
					ASSERT_NE(read, nullptr) << error;
					const std::string what = std::to_string(int(type)) + " " + std::to_string(pixelType) + " " +
					                         (iq ? "IQ" : "RF");
					ASSERT_EQ(read->size(), 1) << what;
					// Samples must match exactly, not within a tolerance, for both int16 and
					// float.
					EXPECT_TRUE(read->get(0)->mem() == set->get(0)->mem()) << what;
					EXPECT_EQ(read->kind(), 2);
					EXPECT_EQ(read->modality(), 4);
					ASSERT_TRUE(isChannelData(*read, 0)) << what;
					EXPECT_TRUE(getFrameAcquisition(*read, 0) == acquisition) << what;
					ASSERT_NE(read->components().get<ChannelDataLayout>(), nullptr);
					EXPECT_TRUE(*read->components().get<ChannelDataLayout>() == format.layout) << what;
					// Beyond the acquisition and layout checked one by one above, the whole
					// component list must compare equal.
					EXPECT_TRUE(read->components() == set->components()) << what;
				}
	}

	TEST_F(ChannelDataFile, AcquisitionsOfOwnEventsRoundTrip)
	{
		// Events changed after the computation are saved one by one, not as parameters.
		FrameAcquisition acquisition = smallAcquisition(EventType::PlaneWave);
		// Events 1 and 2 now differ from what the parameters would compute, so the equality at 174
		// holds only if each event is stored as it is.
		acquisition.events()[1].receive.startTime = 2e-6;
		acquisition.events()[2].transmit.timeZeroPoint.x() += 0.1;
		const auto set = pointScattererSet(acquisition, {{{1, 9}, 1}}, ChannelDataFormat());
		std::string bytes, error;
		// Encodes to an in-memory string rather than a file, which exercises the same format
		// without touching disk.
		ASSERT_TRUE(encodeImageSet(*set, bytes, &error)) << error;
		const auto read = decodeImageSet(bytes, &error);
		ASSERT_NE(read, nullptr) << error;
		EXPECT_TRUE(getFrameAcquisition(*read, 0) == acquisition);
		EXPECT_TRUE(read->get(0)->mem() == set->get(0)->mem());
	}

	TEST_F(ChannelDataFile, NumpyModuleReadsAndWritesTheFormat)
	{
		// Without numpy the test is skipped rather than failed, since the Python side cannot run.
		if (run("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") != 0)
			GTEST_SKIP() << "/usr/bin/python3 has no numpy (Debian package python3-numpy)";

		ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		format.iq = true;
		const FrameAcquisition acquisition = smallAcquisition(EventType::PlaneWave);
		auto set = pointScattererSet(acquisition, {{{0, 8}, 1}}, format);
		// This property must survive the Python rewrite, as checked at 246.
		set->setProperty("topDown", "1");
		// A second, float image whose spacing is not 1, so that Python's handling of a mixed set
		// is checked.
		ImageDescriptor floatDescriptor(PixelType::Float, 5, 3, 2, 1);
		floatDescriptor.spacing = Eigen::Vector3d(0.25, 0.5, 2);
		auto floats = MemImage::create(floatDescriptor);
		auto& typed = static_cast<TypedImage<float>&>(*floats);
		// Non-integer, negative values such as -3 and -2.63 make the sum reported by Python
		// sensitive to any misread sample.
		for (std::size_t i = 0; i < typed.size(); ++i)
			typed.pointer()[i] = float(i) * 0.37f - 3;
		set->add(std::make_shared<SharedImage>(std::move(floats)));
		// Image 1 gets its own layout, in an axis order unlike the set's, so that per-image
		// components must be kept separately (checked at 259).
		set->components(1).add(std::make_unique<ChannelDataLayout>(ChannelDataLayout::Axis::SlowTime,
		                                                           ChannelDataLayout::Axis::FastTime,
		                                                           ChannelDataLayout::Axis::Channels));
		std::string error;
		ASSERT_TRUE(writeImageSet(*set, file("cpp.qxf"), &error)) << error;

		// The script reads cpp.qxf, writes one report line per image (dtype, shape, sum), then
		// writes python.qxf reusing the header with image 0 doubled, image 1 lowered by 1 and a
		// new 2×3×4 float64 array, and finally writes fresh.qxf from a bare uint8 array with kind
		// 3 and modality 1.
		std::ofstream(file("script.py")) << "import sys\n"
		                                    "sys.path.insert(0, sys.argv[1])\n"
		                                    "import numpy as np, qxf\n"
		                                    "header, images = qxf.read(sys.argv[2])\n"
		                                    "with open(sys.argv[3], 'w') as report:\n"
		                                    "    for a in images:\n"
		                                    "        report.write('%s %s %r\\n' % (a.dtype.str, ' '.join(map(str, a.shape)),"
		                                    " float(a.astype(np.float64).sum())))\n"
		                                    "qxf.write(sys.argv[4], [images[0] * 2, images[1] - 1,"
		                                    " np.arange(24, dtype='<f8').reshape(2, 3, 4)], header)\n"
		                                    "qxf.write(sys.argv[5], [np.arange(6, dtype=np.uint8).reshape(2, 3)], kind=3,"
		                                    " modality=1)\n";
		// The arguments fill sys.argv[1] to [5] in the order the script reads them: the tools
		// folder, the input, the report, and the two outputs.
		const std::string command = "/usr/bin/python3 " + quoted(file("script.py")) + " " +
		                            quoted(std::string(QUORVANE_SOURCE_DIR) + "/tools") + " " + quoted(file("cpp.qxf")) +
		                            " " + quoted(file("report.txt")) + " " + quoted(file("python.qxf")) + " " +
		                            quoted(file("fresh.qxf"));
		ASSERT_EQ(run(command), 0) << command;

		// What Python saw.
		std::ifstream report(file("report.txt"));
		// The report lines come in image order, with four shape numbers (slices, height, width,
		// channels) between the dtype and the sum.
		for (int i = 0; i < set->size(); ++i)
		{
			const ImageDescriptor& d = set->get(i)->descriptor();
			std::string dtype;
			int slices = 0, height = 0, width = 0, channels = 0;
			double sum = 0;
			report >> dtype >> slices >> height >> width >> channels >> sum;
			double expected = 0;
			// The expected sum is the sum of every sample over all channels, read with the image's
			// own pixel type and added up as double.
			visitPixelType(d.pixelType, [&](auto tag) {
				const auto* p = static_cast<const typename decltype(tag)::type*>(set->get(i)->mem().data());
				for (std::size_t k = 0; k < d.pixelCount() * d.channels; ++k)
					expected += double(p[k]);
			});
			// numpy's dtype strings for little-endian int16 and float32.
			EXPECT_EQ(dtype, i == 0 ? "<i2" : "<f4");
			EXPECT_EQ(Eigen::Vector4i(slices, height, width, channels), Eigen::Vector4i(d.slices, d.height, d.width, d.channels));
			// The tolerance is relative, 1e-9 of the sum, but never below an absolute 1e-9 when
			// the sum is near zero.
			EXPECT_NEAR(sum, expected, 1e-9 * std::max(1.0, std::abs(expected))) << "image " << i;
		}

		// What Python wrote: samples changed, set and components kept, a new image added.
		const auto back = readImageSet(file("python.qxf"), &error);
		ASSERT_NE(back, nullptr) << error;
		EXPECT_EQ(back->kind(), 2);
		EXPECT_EQ(back->modality(), 4);
		EXPECT_EQ(back->name(), set->name());
		EXPECT_EQ(back->properties(), set->properties());
		EXPECT_TRUE(back->components() == set->components());
		ASSERT_EQ(back->size(), 3);
		// Doubling is done in C++ and the result cast back to int16, because numpy's `* 2` keeps
		// the int16 dtype.
		auto doubled = set->get(0)->mem().clone();
		auto& d16 = static_cast<TypedImage<std::int16_t>&>(*doubled);
		for (std::size_t i = 0; i < d16.size(); ++i)
			d16.pointer()[i] = std::int16_t(d16.pointer()[i] * 2);
		EXPECT_TRUE(back->get(0)->mem() == *doubled);
		auto lowered = set->get(1)->mem().clone();
		auto& f32 = static_cast<TypedImage<float>&>(*lowered);
		for (std::size_t i = 0; i < f32.size(); ++i)
			f32.pointer()[i] -= 1.0f;
		EXPECT_TRUE(back->get(1)->mem() == *lowered);
		EXPECT_TRUE(back->components(1) == set->components(1));
		const ImageDescriptor& added = back->get(2)->descriptor();
		EXPECT_EQ(added.pixelType, PixelType::Double);
		// numpy's shape (2, 3, 4) becomes width 4, height 3, slices 2: the shape is listed slowest
		// axis first.
		EXPECT_EQ(added.dimensions(), Eigen::Vector3i(4, 3, 2));
		// An array written without a header entry of its own gets spacing 1 on every axis.
		EXPECT_EQ(added.spacing, Eigen::Vector3d::Ones());
		const auto& doubles = static_cast<const TypedImage<double>&>(back->get(2)->mem());
		// arange fills the array in C order, so sample i in memory must equal i.
		for (int i = 0; i < 24; ++i)
			EXPECT_EQ(doubles.pointer()[i], i);

		const auto fresh = readImageSet(file("fresh.qxf"), &error);
		ASSERT_NE(fresh, nullptr) << error;
		EXPECT_EQ(fresh->kind(), 3);
		EXPECT_EQ(fresh->modality(), 1);
		ASSERT_EQ(fresh->size(), 1);
		// The 2×3 array becomes width 3 and height 2, matching the reversed order seen at 262.
		EXPECT_EQ(fresh->get(0)->descriptor(), ImageDescriptor(PixelType::UInt8, 3, 2));
		for (int i = 0; i < 6; ++i)
			EXPECT_EQ(static_cast<const std::uint8_t*>(fresh->get(0)->mem().data())[i], i);
	}

	TEST_F(ChannelDataFile, NumpyModuleWritesAFileBackInPlaceFromTheArraysItMapped)
	{
		if (run("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") != 0)
			GTEST_SKIP() << "/usr/bin/python3 has no numpy (Debian package python3-numpy)";
		ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		const auto set = pointScattererSet(smallAcquisition(EventType::PlaneWave), {{{0, 8}, 1}, {{2, 10}, 0.5}}, format);
		// A second image, a copy of the first, means the in-place rewrite must handle more than
		// one mapped array.
		set->add(std::make_shared<SharedImage>(set->get(0)->mem().clone()));
		std::string error;
		ASSERT_TRUE(writeImageSet(*set, file("set.qxf"), &error)) << error;
		// An unusual mode is set so that 314 can check that replacing the file keeps its
		// permissions.
		fs::permissions(file("set.qxf"), fs::perms(0640));

		// The header changes, the samples are the arrays mapped from the very file being replaced;
		// the old arrays are read again afterwards, as a script that goes on with them would.
		std::ofstream(file("script.py")) << "import sys\n"
		                                    "sys.path.insert(0, sys.argv[1])\n"
		                                    "import numpy as np, qxf\n"
		                                    "path = sys.argv[2]\n"
		                                    "header, images = qxf.read(path)\n"
		                                    "header.find(\"param[@name='name']\").text = 'rewritten'\n"
		                                    "qxf.write(path, images, header)\n"
		                                    "_, again = qxf.read(path)\n"
		                                    "assert all(np.array_equal(a, b) for a, b in zip(images, again))\n";
		const std::string command = "/usr/bin/python3 " + quoted(file("script.py")) + " " +
		                            quoted(std::string(QUORVANE_SOURCE_DIR) + "/tools") + " " + quoted(file("set.qxf"));
		ASSERT_EQ(run(command), 0) << command;

		const auto back = readImageSet(file("set.qxf"), &error);
		ASSERT_NE(back, nullptr) << error;
		EXPECT_EQ(back->name(), "rewritten");
		ASSERT_EQ(back->size(), set->size());
		for (int i = 0; i < set->size(); ++i)
		{
			// The samples must come back unchanged even though Python wrote them from arrays
			// mapped onto the file being replaced.
			EXPECT_TRUE(back->get(i)->mem() == set->get(i)->mem()) << "image " << i;
			EXPECT_TRUE(back->components(i) == set->components(i)) << "image " << i;
		}
		EXPECT_EQ(fs::status(file("set.qxf")).permissions() & fs::perms::all, fs::perms(0640));
		std::vector<std::string> names;
		// Only the script and the set may remain, so no temporary or backup file from the
		// replacement is left behind.
		for (const auto& entry : fs::directory_iterator(folder))
			names.push_back(entry.path().filename().string());
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{"script.py", "set.qxf"}));
	}

#ifdef QUORVANE_EXAMPLE_DATA
	TEST_F(ChannelDataFile, NumpyModuleMapsImagesWithoutChangingTheFileAndNamesAnUnfinishedRecording)
	{
		if (run("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") != 0)
			GTEST_SKIP() << "/usr/bin/python3 has no numpy (Debian package python3-numpy)";
		ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		const auto set = pointScattererSet(smallAcquisition(EventType::PlaneWave), {{{0, 8}, 1}}, format);
		std::string error;
		ASSERT_TRUE(writeImageSet(*set, file("set.qxf"), &error)) << error;
		// A snapshot of the file, so 349 can show that writing into a mapped array does not reach
		// the disk.
		const std::string before = readBytes(file("set.qxf"));
		// A recording whose header was never written keeps its own magic.
		std::ofstream(file("partial.qxf"), std::ios::binary) << std::string("QXF~\0\0\0\0", 8) << std::string(64, '\0');

		// The assignment `images[0][...] = 7` must succeed, or the script would exit non-zero and
		// 348 would fail, so the mapped arrays have to be writable without changing the file.
		std::ofstream(file("script.py")) << "import sys\n"
		                                    "sys.path.insert(0, sys.argv[1])\n"
		                                    "import qxf\n"
		                                    "header, images = qxf.read(sys.argv[2])\n"
		                                    "images[0][...] = 7\n"
		                                    "try:\n"
		                                    "    qxf.read(sys.argv[3])\n"
		                                    "except ValueError as e:\n"
		                                    "    open(sys.argv[4], 'w').write(str(e))\n";
		const std::string command = "/usr/bin/python3 " + quoted(file("script.py")) + " " +
		                            quoted(std::string(QUORVANE_SOURCE_DIR) + "/tools") + " " + quoted(file("set.qxf")) +
		                            " " + quoted(file("partial.qxf")) + " " + quoted(file("message.txt"));
		ASSERT_EQ(run(command), 0) << command;
		EXPECT_EQ(readBytes(file("set.qxf")), before);
		// The error message must begin with the path and match this wording exactly.
		EXPECT_EQ(readBytes(file("message.txt")), file("partial.qxf") +
		                                            ": an unfinished recording (it ended before its header was "
		                                            "written): it cannot be read");
	}

	TEST_F(ChannelDataFile, ExampleDataTool)
	{
		// channels is 2 for IQ and 1 for RF; events defaults to 11, the tool's default count.
		struct Row
		{
			std::string arguments;
			EventType type;
			int pixelType;
			int channels;
			int events = 11;
		};
		const std::vector<Row> rows = {
		    {"", EventType::PlaneWave, PixelType::Int16, 1},
		    {"--mode plane --type float --iq", EventType::PlaneWave, PixelType::Float, 2},
		    {"--mode focused --iq", EventType::Focused, PixelType::Int16, 2},
		    {"--type float --mode diverging", EventType::DivergingWave, PixelType::Float, 1},
		    {"--events 3", EventType::PlaneWave, PixelType::Int16, 1, 3},
		    {"--mode diverging --events 1", EventType::DivergingWave, PixelType::Int16, 1, 1},
		};
		for (const Row& row : rows)
		{
			const std::string path = file("example.qxf");
			ASSERT_EQ(run(std::string(QUORVANE_EXAMPLE_DATA) + " --output " + quoted(path) + " " + row.arguments), 0)
			    << row.arguments;
			std::string error;
			const auto set = readImageSet(path, &error);
			ASSERT_NE(set, nullptr) << error;
			EXPECT_EQ(set->kind(), 2);
			EXPECT_EQ(set->modality(), 4);
			ASSERT_TRUE(isChannelData(*set, 0));
			// The tool's output is compared against a 128-element linear transducer and
			// exampleParameters, so any change to the tool's defaults must be mirrored there.
			const FrameAcquisition expected(Transducer::createLinear(128, 0.3), exampleParameters(row.type, row.events));
			const FrameAcquisition& acquisition = getFrameAcquisition(*set, 0);
			EXPECT_TRUE(acquisition == expected) << row.arguments;
			// Focused mode always yields 64 events, one per beam of `focused`, whatever `--events`
			// says; the other modes yield the requested count.
			EXPECT_EQ(int(acquisition.events().size()), row.type == EventType::Focused ? 64 : row.events);
			const ImageDescriptor& d = set->get(0)->descriptor();
			EXPECT_EQ(d.pixelType, row.pixelType) << row.arguments;
			EXPECT_EQ(d.channels, row.channels) << row.arguments;
			EXPECT_EQ(d.width, row.type == EventType::Focused ? 64 : 128);
			// The sample count along fast time follows from the acquisition, for example its depth
			// and sampling frequency.
			EXPECT_EQ(d.height, sampleCount(expected));
			EXPECT_EQ(d.slices, int(expected.events().size()));
		}

		// Each of these usage errors must exit with 2: no output, `--output` without a value, an
		// unknown mode or flag, an unsupported type, and event counts of 0, 4097 or "3x"; stderr
		// is discarded.
		for (const std::string arguments : {"", "--output", "--mode sideways --output x.qxf", "--output x.qxf --bogus",
		                                    "--type double --output x.qxf", "--events 0 --output x.qxf",
		                                    "--events 4097 --output x.qxf", "--events 3x --output x.qxf"})
			EXPECT_EQ(run(std::string(QUORVANE_EXAMPLE_DATA) + " " + arguments + " 2> /dev/null"), 2) << arguments;
		// A path that cannot be written gives exit code 1, kept apart from the usage errors' 2.
		EXPECT_EQ(run(std::string(QUORVANE_EXAMPLE_DATA) + " --output /nonexistent-folder/x.qxf 2> /dev/null"), 1);
	}
#endif
}
