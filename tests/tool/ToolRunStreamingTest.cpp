#include "ToolFixture.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/ImageFileRecorder.h>
#include <velquari/US/UltrasoundComponents.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

namespace Velquari::Tool::Testing
{
	namespace
	{
		namespace fs = std::filesystem;

		class ToolRunStreamingTest : public ToolTest
		{
		protected:
			static void SetUpTestSuite()
			{
				ToolTest::SetUpTestSuite();
				registerUltrasoundComponents();
			}

			/// `frames` copies of the one frame of `one`, 0.1 s apart, written one by one (this
			/// process's memory would count towards the peaks of the tool it starts).
			std::string framesFile(const SharedImageSet& one, int frames, const std::string& name) const
			{
				const std::string path = scratch.file(name);
				ImageFileRecorder recorder;
				std::string error;
				bool ok = recorder.open(path, std::uint64_t(frames), &error);
				for (int i = 0; ok && i < frames; ++i)
					ok = recorder.append(*one.get(0), 0.1 * i, &error);
				EXPECT_TRUE(ok && recorder.finish(one, &error)) << error;
				return path;
			}
		};

		/// One malloc arena for the tool, and frames in memory of their own: the high-water marks
		/// of per-thread arenas, and of a heap that frames come to once the allocator raises its
		/// threshold for mapping blocks apart, vary with the machine's load by tens of MiB, as much
		/// as the differences these tests look for.
		struct SteadyAllocator
		{
			SteadyAllocator()
			{
				setenv("MALLOC_ARENA_MAX", "1", 1);
				setenv("MALLOC_MMAP_THRESHOLD_", "1048576", 1);
			}
			~SteadyAllocator()
			{
				unsetenv("MALLOC_ARENA_MAX");
				unsetenv("MALLOC_MMAP_THRESHOLD_");
			}
		};
	}

	TEST_F(ToolRunStreamingTest, InfoOfAFileLargerThanMemoryReadsItsHeaderOnly)
	{
		// 2 GiB of int16 samples declared, all there as a hole in the file (no disk taken).
		Properties root("QXF");
		root.setParam("version", 1);
		root.setParam("kind", 3);
		root.setParam("modality", 4);
		const std::uint64_t length = 512ull << 20;
		for (int i = 0; i < 4; ++i)
		{
			Properties* image = root.addSubProperties("image");
			image->setParam("pixelType", 5122);
			image->setParam("width", 1024);
			image->setParam("height", 1024);
			image->setParam("slices", 256);
			image->setParam("offset", std::to_string(length * std::uint64_t(i)));
			image->setParam("length", std::to_string(length));
		}
		const std::string xml = root.toXml();
		const std::uint32_t xmlLength = std::uint32_t(xml.size());
		const std::string path = writeText("QXF1" + std::string(reinterpret_cast<const char*>(&xmlLength), 4) + xml,
		                                   "large.qxf");
		fs::resize_file(path, (8 + xml.size() + 63) / 64 * 64 + 4 * length);

		const RunResult r = velquari({"info", path});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		EXPECT_EQ(r.out, fmt::format("file: {}\nname: \nkind: 3\nmodality: 4\nset components: none\nimages: 4\n"
		                             "image 0: int16, 1 channel, 1024 x 1024 x 256, spacing 1 x 1 x 1 mm; components: none; mask: none\n"
		                             "image 1: int16, 1 channel, 1024 x 1024 x 256, spacing 1 x 1 x 1 mm; components: none; mask: none\n"
		                             "image 2: int16, 1 channel, 1024 x 1024 x 256, spacing 1 x 1 x 1 mm; components: none; mask: none\n"
		                             "image 3: int16, 1 channel, 1024 x 1024 x 256, spacing 1 x 1 x 1 mm; components: none; mask: none\n",
		                             path));
		EXPECT_LT(r.peakKilobytes, 512 * 1024) << "the samples were read";
	}

	TEST_F(ToolRunStreamingTest, RunKeepsOneFrameAtATimeAndWritesTheBytesOfTheWholeResult)
	{
		// Channel data of 128 elements and 11 plane waves, 40 mm deep (about 6 MiB of floats a
		// frame), filtered into as much: a run that held its input or its result whole would grow
		// by some 280 MiB from 4 frames to 28.
		const US::FrameAcquisition acquisition = linearPlaneWaveAcquisition(128, 40, 0.3, 11);
		const auto one = US::Testing::pointScattererSet(acquisition, {{Eigen::Vector2d(0, 20), 1}}, {});
		const std::size_t frameBytes = one->get(0)->descriptor().byteSize();
		ASSERT_GT(frameBytes, 5u << 20);

		const SteadyAllocator steadyAllocator;
		const auto filter = [&](int frames) {
			const std::string input = framesFile(*one, frames, fmt::format("frames-{}.qxf", frames));
			const std::string output = scratch.file(fmt::format("frames-{}-out.qxf", frames));
			RunResult r = velquari({"run", "ChannelDataFilter", "--input", input, "--output", output});
			EXPECT_EQ(r.exitCode, 0) << r.err;
			return std::pair{r, output};
		};
		const auto [single, singleOutput] = filter(1);
		const auto [few, fewOutput] = filter(4);
		const auto [many, manyOutput] = filter(28);

		const std::unique_ptr<SharedImageSet> reference = readImageSet(singleOutput);
		std::string error;
		const std::unique_ptr<SharedImageSet> result = readImageSet(manyOutput, &error);
		ASSERT_TRUE(reference && result) << error;
		ASSERT_EQ(result->size(), 28);
		EXPECT_EQ(result->kind(), reference->kind());
		const MemImage& expected = reference->get(0)->mem();
		for (int i = 0; i < result->size(); ++i)
		{
			const MemImage& frame = result->get(i)->mem();
			ASSERT_EQ(frame.descriptor().byteSize(), expected.descriptor().byteSize());
			EXPECT_EQ(0, std::memcmp(frame.data(), expected.data(), expected.descriptor().byteSize())) << i;
			EXPECT_DOUBLE_EQ(result->timestamp(i), 0.1 * i);
		}
		// The file is laid out as the writer lays out the result: header, then the frames in order.
		std::string bytes;
		ASSERT_TRUE(encodeImageSet(*result, bytes));
		EXPECT_TRUE(bytes == readFile(manyOutput)) << "the output is not the writer's bytes of its result";

		const long grown = many.peakKilobytes - few.peakKilobytes;
		EXPECT_LT(grown, 40 * 1024) << "peak " << single.peakKilobytes << " KiB for one frame, " << few.peakKilobytes
		                            << " for 4, " << many.peakKilobytes << " for 28 (" << frameBytes / 1024
		                            << " KiB a frame)";
	}

	TEST_F(ToolRunStreamingTest, TheOutputOfAChainHoldsTheWritersBytesOfItsResult)
	{
		// What "run" wrote when it kept the result whole and wrote it at the end.
		const std::string input = framesFile(*smallChannelData({0, 5}), 3, "frames.qxf");
		const std::vector<std::vector<std::string>> chains = {
		    {"Beamforming"},
		    {"ChannelDataFilter"},
		    {"Beamforming", "then", "EnvelopeDetection", "then", "ScanConversionUltrafastImaging"}};
		for (const std::vector<std::string>& chain : chains)
		{
			SCOPED_TRACE(chain.back());
			const std::string output = scratch.file("out.qxf");
			std::vector<std::string> arguments = {"run"};
			arguments.insert(arguments.end(), chain.begin(), chain.end());
			arguments.insert(arguments.end(), {"--input", input, "--output", output});
			const RunResult r = velquari(arguments);
			ASSERT_EQ(r.exitCode, 0) << r.err;
			std::string error;
			const std::unique_ptr<SharedImageSet> result = readImageSet(output, &error);
			ASSERT_NE(result, nullptr) << error;
			EXPECT_EQ(result->size(), 3);
			std::string bytes;
			ASSERT_TRUE(encodeImageSet(*result, bytes));
			EXPECT_TRUE(bytes == readFile(output));
		}
	}

	TEST_F(ToolRunStreamingTest, AnInterruptedRunLeavesTheOutputAsItWas)
	{
		const auto one = smallChannelData({0, 5});
		const std::string input = framesFile(*one, 2000, "frames.qxf");
		const std::string output = writeText("previous", "out.qxf");
		for (const int signal : {SIGINT, SIGTERM})
		{
			SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
			const pid_t pid = startProgram(toolPath, {"run", "Beamforming", "--input", input, "--output", output}, scratch);
			ASSERT_GT(pid, 0);
			// Once frames are made and the output has begun (a check before the run makes a
			// "partial" file of its own for a moment: the progress of a frame comes after).
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (readFile(scratch.file("stderr.txt")).find("[progress]") == std::string::npos &&
			       std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			EXPECT_TRUE(fs::exists(output + ".partial"));
			::kill(pid, signal);
			int status = 0;
			while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
			{
			}
			EXPECT_EQ(exitCodeOf(status), 128 + signal);
			const std::string err = readFile(scratch.file("stderr.txt"));
			EXPECT_NE(err.find(fmt::format("[run] {} after ", signal == SIGINT ? "SIGINT" : "SIGTERM")), std::string::npos)
			    << err;
			EXPECT_NE(err.find(" of 2000 frames: stopping; the output is left as it was\n"), std::string::npos) << err;
			EXPECT_EQ(readFile(output), "previous");
			std::vector<std::string> files;
			for (const auto& entry : fs::directory_iterator(fs::path(output).parent_path()))
				files.push_back(entry.path().filename().string());
			std::sort(files.begin(), files.end());
			EXPECT_EQ(files, (std::vector<std::string>{"frames.qxf", "out.qxf", "stderr.txt", "stdout.txt"}));
		}
	}

	TEST_F(ToolRunStreamingTest, AnInputCutWhileRunReadsItIsSaidToHaveShrunk)
	{
		const std::string input = framesFile(*smallChannelData({0, 5}), 2000, "frames.qxf");
		ImageFileReader header;
		ASSERT_TRUE(header.open(input));
		const std::uintmax_t size = fs::file_size(input);
		// The header and the first frame stay; every later frame goes.
		const std::uintmax_t cut = size - 1999 * header.byteSize(0);
		const std::string output = scratch.file("out.qxf");
		const pid_t pid = startProgram(toolPath, {"run", "Beamforming", "--input", input, "--output", output}, scratch);
		ASSERT_GT(pid, 0);
		// Once the run has read its first frames.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (readFile(scratch.file("stderr.txt")).find("[progress]") == std::string::npos &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		fs::resize_file(input, cut);
		int status = 0;
		while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
		{
		}
		const std::string err = readFile(scratch.file("stderr.txt"));
		EXPECT_EQ(exitCodeOf(status), 3) << err;
		EXPECT_NE(err.find(fmt::format("cannot read the image set \"{0}\": {0}: the file shrank while it was read: "
		                               "{1} bytes at open, {2} now, and the samples of image ",
		                               input, size, cut)),
		          std::string::npos)
		    << err;
		EXPECT_FALSE(fs::exists(output));
	}
}
