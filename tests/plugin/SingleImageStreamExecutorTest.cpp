/*
 * Tests an executor that listens to one image stream, takes the image at `imageIndex` from each
 * frame, runs a named single-image algorithm on it and emits the result on its own output stream.
 * The algorithm is created from the first frame that arrives, through the factory registry. A
 * stored `algorithmConfig` block is applied at creation or sent at once to a running algorithm of
 * the same name. Processing runs on a worker thread, or on the emitting thread when
 * `forceBlocking` is set. The helpers build numbered constant frames, and `Frames` records each
 * emitted frame with the thread that emitted it, so tests can check values, order and threads. The
 * fixture registers the factories and resources for each test and clears the static test hooks
 * afterwards.
 */
#include "PluginFixture.h"
#include "StreamTestHelpers.h"
#include "plugin/QuorvaneAlgorithmFactory.h"
#include "plugin/Repository_VelquariQuorvanePlugin.h"
#include "model/ChannelData.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "processing/BeamformingAlgorithm.h"
#include "support/ChannelDataTestStream.h"
#include "support/ExecutorSlotActions.h"
#include "support/LogCapture.h"
#include "support/StreamTestAlgorithms.h"

#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Stream/ImageStreamData.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace Velquari::US::Testing
{
	namespace
	{
		using Velquari::Testing::AddOffsetAlgorithm;
		using Velquari::Testing::LabelComponent;
		using Velquari::Testing::LogCapture;
		using Velquari::Testing::SlotAction;
		using Velquari::Testing::StreamTestFactory;
		using Executor = SingleImageStreamAlgorithmExecutor;
		// Log category the executor writes under; every `log.contains` check below matches against
		// it.
		constexpr const char* kCategory = "SingleImageStreamAlgorithmExecutor";

		/// A 2 x 2 (x `slices`) float image whose samples all hold `value`.
		std::shared_ptr<SharedImage> constantImage(float value, int slices = 1)
		{
			// `slices` above 1 makes a 3-D image; the output-kind test relies on that to get
			// results of either shape.
			auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 2, 2, slices));
			// `size()` counts every sample over all slices, so each one is set and any sample
			// stands for the image.
			for (std::size_t i = 0; i < image->size(); ++i)
				image->pointer()[i] = value;
			return std::make_shared<SharedImage>(std::move(image));
		}

		/// Frames of `count` images; image i of frame k holds k * 10 + i (frame 99: -1, which the
		/// test algorithm refuses).
		TestImageStream::FrameGenerator numberedFrames(int count = 1, int setKind = 2, int slices = 1)
		{
			// Captures by value, so the generator stays valid after this call returns. Example:
			// frame 3 with `count` 2 gives two images holding 30 and 31.
			return [count, setKind, slices](std::uint64_t frame) {
				auto set = std::make_shared<SharedImageSet>();
				set->setKind(setKind);
				// The executor's output stream reports this modality, which the beamforming test
				// checks.
				set->setModality(4);
				for (int i = 0; i < count; ++i)
					set->add(constantImage(frame == 99 ? -1.0f : float(frame * 10 + std::uint64_t(i)), slices));
				return set;
			};
		}

		// Reads the first float of the image's memory; the constant images make it the value of
		// every sample.
		float firstSample(const SharedImage& image) { return static_cast<const float*>(image.mem().data())[0]; }

		/// The frames a stream emits, with their threads.
		class Frames
		{
		public:
			// The slot may run on the worker or on the emitting thread, so each push is taken
			// under the mutex. A frame that is not `ImageStreamData` is stored with a null
			// pointer.
			explicit Frames(Stream& stream)
			{
				m_connection = stream.dataSignal.connect([this](std::shared_ptr<const StreamData> data) {
					std::lock_guard<std::mutex> lock(m_mutex);
					m_frames.push_back({std::dynamic_pointer_cast<const ImageStreamData>(data), std::this_thread::get_id()});
				});
			}
			// Disconnects before the members go, so the slot, which captures `this`, is not called
			// on a destroyed object.
			~Frames() { m_connection->disconnect(); }
			struct Frame
			{
				std::shared_ptr<const ImageStreamData> data;
				std::thread::id thread;
			};
			// Returns a copy made under the lock, so callers can iterate while further frames
			// still arrive.
			std::vector<Frame> get() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_frames;
			}
			// In these tests the device timestamp equals the emitted frame number, so this lists
			// which frames produced output, in order.
			std::vector<std::uint64_t> devices() const
			{
				std::vector<std::uint64_t> result;
				for (const auto& f : get())
					result.push_back(f.data->timestampDevice());
				return result;
			}

		private:
			mutable std::mutex m_mutex;
			std::vector<Frame> m_frames;
			SignalConnectionPtr m_connection;
		};

		class StreamExecutorTest : public ::testing::Test
		{
		protected:
			// Registration runs before any executor exists, so each test can create algorithms by
			// name; the destructor undoes it in reverse order.
			StreamExecutorTest()
			{
				FactoryRegistry::instance().addAlgorithmFactory(&quorvane);
				Resource::addRepository(&resources);
			}
			~StreamExecutorTest() override
			{
				Resource::removeRepository(&resources);
				FactoryRegistry::instance().removeAlgorithmFactory(&quorvane);
				// These static hooks capture locals of a test; clearing them keeps a later test
				// from calling into destroyed frames.
				AddOffsetAlgorithm::onProcess = nullptr;
				AddOffsetAlgorithm::onComponents = nullptr;
			}

			Deadline deadline;  // first: guards the destruction of everything below
			LogCapture log;     // before the workers, which log
			StreamTestFactory testAlgorithms;
			QuorvaneAlgorithmFactory quorvane;
			/// The GL program of the beamformer's sampling-position map.
			Repository_VelquariQuorvanePlugin resources;
		};
	}

	// Only a list holding exactly one image stream whose kind is not 15 is accepted. Two streams,
	// a plain image set, a kind-15 stream and an empty list are all refused.
	TEST_F(StreamExecutorTest, CreateCompatibleTakesOneImageStreamNotOfKind15)
	{
		// The last argument sets the stream kind; the output test shows the executor's output
		// starting with this kind.
		TestImageStream six(numberedFrames(), 100, 6);
		TestImageStream fifteen(numberedFrames(), 100, 15);
		auto set = numberedFrames()(0);
		EXPECT_FALSE(Executor::createCompatible(DataList{&six, &six}, nullptr));
		EXPECT_FALSE(Executor::createCompatible(DataList{set.get()}, nullptr));
		EXPECT_FALSE(Executor::createCompatible(DataList{&fifteen}, nullptr));
		EXPECT_FALSE(Executor::createCompatible(DataList{}, nullptr));
		Algorithm* created = nullptr;
		// On success the new executor comes back through the out-pointer, and the caller owns it.
		ASSERT_TRUE(Executor::createCompatible(DataList{&six}, &created));
		std::unique_ptr<Algorithm> owned(created);
		auto* executor = dynamic_cast<Executor*>(created);
		ASSERT_NE(executor, nullptr);
		// No algorithm exists yet: it is only created when a frame arrives.
		EXPECT_EQ(executor->streamAlgorithm(), nullptr);
		EXPECT_EQ(executor->inputStream(), &six);
	}

	// Also checks that starting the output starts the input and stopping it stops the input.
	TEST_F(StreamExecutorTest, ANewExecutorHasItsDefaultsAndAnOutputLikeItsInput)
	{
		TestImageStream input(numberedFrames(), 500, 6);
		Executor executor(input, nullptr);
		EXPECT_FALSE(executor.forceBlocking.value());
		EXPECT_FALSE(executor.processOnGpu.value());
		EXPECT_EQ(executor.queueSize.value(), 5);
		EXPECT_EQ(executor.imageIndex.value(), 0);
		std::vector<std::string> names;
		for (const ParameterBase* p : executor.parameters())
			names.push_back(p->name());
		// The order here is the order `parameters()` reports them in.
		EXPECT_EQ(names, (std::vector<std::string>{"forceBlocking", "processOnGpu", "queueSize", "imageIndex"}));
		SingleImageAlgorithmExecutorStream* output = executor.outputStream();
		ASSERT_NE(output, nullptr);
		EXPECT_EQ(executor.stream(), output);
		EXPECT_EQ(output->kind(), 6);
		EXPECT_EQ(output->topDown(), input.topDown());
		EXPECT_EQ(output->size(), 1);
		EXPECT_TRUE(output->supportsPausing());
		ASSERT_TRUE(input.open() && output->open());
		ASSERT_TRUE(output->start());
		EXPECT_TRUE(input.isRunning());
		EXPECT_TRUE(output->stop());
		EXPECT_FALSE(input.isRunning());
	}

	// Without a name `compute` fails with status 2 and logs an error; once a name is set it
	// succeeds with status 0.
	TEST_F(StreamExecutorTest, ComputeNeedsANameOrAnAlgorithm)
	{
		TestImageStream input(numberedFrames(), 100);
		Executor executor(input, nullptr);
		executor.compute();
		EXPECT_EQ(executor.status(), 2);
		EXPECT_TRUE(log.contains(Log::Error, kCategory, "Algorithm name required to instantiate algorithm!"));
		executor.setStreamAlgorithmName("Add Offset");
		executor.compute();
		EXPECT_EQ(executor.status(), 0);
		EXPECT_EQ(executor.streamAlgorithmName(), "Add Offset");
	}

	// `imageIndex` 1 selects the second image of each frame. The config block is held until the
	// algorithm is created, then gives it the small output size.
	TEST_F(StreamExecutorTest, BeamformsImageOneOfEveryFrameOnTheWorker)
	{
		const auto reference = smallChannelDataSet();
		const FrameAcquisition& acquisition = *reference->components().findComponent<FrameAcquisition>();
		ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		auto input = makeChannelDataTestStream(acquisition, {{{0, 5}, 1}}, format, 200, 3);
		Executor executor(*input, nullptr);
		// A small output keeps the test fast; the block configures the algorithm once it exists.
		const Eigen::Vector2i outputSize(24, 48);
		Properties config;
		config.setParam("algorithmName", std::string("Beamforming"));
		config.setParam("imageIndex", 1);
		config.addSubProperties("algorithmConfig")->setParam("outputSize", outputSize);
		executor.configure(&config);
		Frames output(*executor.outputStream());
		// Like a live stream's frames, these carry the acquisition on each image, not on the set.
		std::atomic<bool> describedPerImage{true};
		auto inputFrames = input->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
			const SharedImageSet& set = *std::dynamic_pointer_cast<const ImageStreamData>(data)->images();
			describedPerImage = describedPerImage && !isChannelData(set.components()) && isChannelData(set.components(1));
		});
		for (std::uint64_t k = 0; k < 3; ++k)
			input->emitFrame(k);
		// Blocks until the worker has handled every queued frame, so `output` is complete below.
		executor.waitUntilCompleted();
		inputFrames->disconnect();
		EXPECT_TRUE(describedPerImage.load());

		auto* beamforming = dynamic_cast<BeamformingAlgorithm*>(executor.streamAlgorithm());
		ASSERT_NE(beamforming, nullptr);
		EXPECT_TRUE(log.contains(Log::Info, kCategory, "Created algorithm: Quorvane.Beamforming"));
		EXPECT_EQ(beamforming->factoryInfo().name, "Beamforming");
		// Created for a one-image copy of image 1 of the first frame.
		const auto& data = beamforming->factoryInfo().data;
		ASSERT_EQ(data.size(), 1);
		const auto* sample = dynamic_cast<const SharedImageSet*>(data.at(0));
		ASSERT_NE(sample, nullptr);
		EXPECT_EQ(sample->size(), 1);
		EXPECT_EQ(sample->kind(), 2);

		// Every frame yields the image a beamformer of its own makes of the same data.
		EXPECT_EQ(beamforming->outputSize.value(), outputSize);
		// A second beamformer, built directly with image 0's components plus clones of the set's
		// components, gives the expected image for comparison.
		BeamformingAlgorithm direct(nullptr);
		direct.outputSize = outputSize;
		DataComponentList components = reference->components(0);
		for (int c = 0; c < reference->components().size(); ++c)
			components.add(reference->components().at(c)->clone());
		const auto expected = direct.processImage(reference->get(0), components).first;
		// On failure, the last log message shows why the direct beamformer returned nothing.
		ASSERT_NE(expected, nullptr) << (log.entries().empty() ? std::string() : log.entries().back().message);
		const auto frames = output.get();
		ASSERT_EQ(frames.size(), 3u);
		for (std::uint64_t k = 0; k < 3; ++k)
		{
			SCOPED_TRACE(k);
			EXPECT_EQ(frames[k].data->timestampDevice(), k);
			EXPECT_GT(frames[k].data->timestampArrival(), 0u);
			// A thread other than the test's emitted each frame, showing the work ran on the
			// worker.
			EXPECT_NE(frames[k].thread, std::this_thread::get_id());
			ASSERT_EQ(frames[k].data->size(), 1);
			EXPECT_EQ(frames[k].data->images()->get(0)->mem(), expected->mem());
			EXPECT_EQ(frames[k].data->images()->kind(), 1);  // one 2-D image
		}
		// The result images are 2-D, so the output kind is 5, as in the output-kind test; the
		// input kind was 3.
		EXPECT_EQ(executor.outputStream()->kind(), 5);
		EXPECT_EQ(executor.outputStream()->modality(), 4);
	}

	// With only 2 images, index 3 prevents the algorithm from being created; each frame retries
	// and logs one error.
	TEST_F(StreamExecutorTest, AnImageIndexOutOfRangeIsRetriedWithEveryFrame)
	{
		TestImageStream input(numberedFrames(2), 100);
		Executor executor(input, nullptr);
		executor.imageIndex = 3;
		executor.setStreamAlgorithmName("Add Offset");
		input.emitFrame(0);
		input.emitFrame(1);
		executor.waitUntilCompleted();
		EXPECT_EQ(executor.streamAlgorithm(), nullptr);
		EXPECT_EQ(executor.status(), 2);
		int messages = 0;
		// Each matching entry adds 1 through the bool-to-int conversion, so exactly two messages
		// are expected for the two frames.
		for (const auto& e : log.entries())
			messages += e.level == Log::Error && e.category == kCategory &&
			            e.message == "Image index 3 out of bounds for SharedImageSet with 2 images.";
		EXPECT_EQ(messages, 2);
		// Once the index is valid, the next frame creates the algorithm.
		executor.imageIndex = 1;
		input.emitFrame(2);
		executor.waitUntilCompleted();
		EXPECT_NE(executor.streamAlgorithm(), nullptr);
	}

	// A factory that declines and an unknown name behave alike: the name is cleared and the
	// executor disconnects from its input.
	TEST_F(StreamExecutorTest, AFailedCreationDisconnectsUntilANewName)
	{
		// Each name is copied into a `std::string` so it can be joined to the expected message.
		for (const std::string name : {"Declining Algorithm", "No Such Algorithm"})
		{
			SCOPED_TRACE(name);
			log.clear();
			TestImageStream input(numberedFrames(), 100);
			Executor executor(input, nullptr);
			executor.setStreamAlgorithmName(name);
			Frames output(*executor.outputStream());
			const int connections = input.dataSignal.connectionCount();
			input.emitFrame(0);
			executor.waitUntilCompleted();
			EXPECT_EQ(executor.status(), 2);
			EXPECT_EQ(executor.streamAlgorithmName(), "");
			EXPECT_TRUE(log.contains(Log::Error, kCategory, "Could not factory-create algorithm " + name));
			// One connection fewer: later frames no longer reach the executor at all.
			EXPECT_EQ(input.dataSignal.connectionCount(), connections - 1);
			input.emitFrame(1);
			executor.waitUntilCompleted();
			// Frame 1 adds no second error, because it was never delivered.
			EXPECT_EQ(log.count(Log::Error), 1);
			// The worker lives on: another name reconnects and the next frame creates it.
			executor.setStreamAlgorithmName("Add Offset");
			EXPECT_EQ(input.dataSignal.connectionCount(), connections);
			input.emitFrame(2);
			executor.waitUntilCompleted();
			EXPECT_NE(dynamic_cast<AddOffsetAlgorithm*>(executor.streamAlgorithm()), nullptr);
			// Frames 0 and 1 produced nothing; only frame 2, after the reconnection, reached the
			// output.
			EXPECT_EQ(output.devices(), (std::vector<std::uint64_t>{2}));
		}
	}

	// An algorithm that lacks the sequential image interface is discarded after creation. The name
	// is cleared and status 2 is set, as for a failed creation.
	TEST_F(StreamExecutorTest, AnAlgorithmWithoutProcessImageIsDropped)
	{
		TestImageStream input(numberedFrames(), 100);
		Executor executor(input, nullptr);
		executor.setStreamAlgorithmName("Plain Algorithm");
		input.emitFrame(0);
		executor.waitUntilCompleted();
		EXPECT_EQ(executor.streamAlgorithm(), nullptr);
		EXPECT_EQ(executor.streamAlgorithmName(), "");
		EXPECT_EQ(executor.status(), 2);
		EXPECT_TRUE(log.contains(Log::Error, kCategory,
		                         "Algorithm Plain Algorithm is not capable of processing images sequentially. Implement "
		                         "the SequentialImageProcessor interface."));
	}

	// The stream kind depends only on the result image's slices, not on the input set's kind. One
	// slice gives kind 5 and a result set of kind 1; three slices give kind 6 and a set of kind 2.
	// Example: input kind 4 with one slice gives 5.
	TEST_F(StreamExecutorTest, OutputKindFollowsTheResultSet)
	{
		// The test algorithm keeps the shape of its input image: the result set holds a 2-D or a
		// 3-D image, whatever kind the input set claims.
		struct Case
		{
			int inputKind;
			int slices;
			int streamKind;
		};
		for (const Case& c : {Case{2, 1, 5}, Case{4, 1, 5}, Case{1, 3, 6}, Case{3, 3, 6}, Case{0, 1, 5}, Case{7, 3, 6}})
		{
			SCOPED_TRACE("input kind " + std::to_string(c.inputKind) + ", slices " + std::to_string(c.slices));
			// The input starts at kind 6, so the one-slice cases show the output kind changing to
			// 5.
			TestImageStream input(numberedFrames(2, c.inputKind, c.slices), 100, 6);
			Executor executor(input, nullptr);
			executor.setStreamAlgorithmName("Add Offset");
			Frames output(*executor.outputStream());
			input.emitFrame(0);
			executor.waitUntilCompleted();
			EXPECT_EQ(executor.outputStream()->kind(), c.streamKind);
			ASSERT_EQ(output.get().size(), 1u);
			EXPECT_EQ(output.get()[0].data->images()->kind(), c.slices > 1 ? 2 : 1);
		}
	}

	// Each image of the labelled frames carries its own label component; with `imageIndex` 1 the
	// algorithm must see only image 1's.
	TEST_F(StreamExecutorTest, ProcessImageGetsTheImagesOwnComponentsOnly)
	{
		TestImageStream input(Velquari::Testing::labelledFrames(numberedFrames(2)), 100);
		Executor executor(input, nullptr);
		executor.imageIndex = 1;
		executor.setStreamAlgorithmName("Add Offset");
		std::mutex mutex;
		std::vector<std::vector<std::string>> seen;
		// Runs on the worker, hence the mutex around `seen`.
		AddOffsetAlgorithm::onComponents = [&](const DataComponentList& components) {
			std::lock_guard<std::mutex> lock(mutex);
			seen.push_back(Velquari::Testing::labels(components));
		};
		Frames output(*executor.outputStream());
		input.emitFrame(0);
		input.emitFrame(1);
		executor.waitUntilCompleted();
		std::lock_guard<std::mutex> lock(mutex);
		// Two frames, each passing a list with only image 1's label; the set's and image 0's
		// components are left out.
		EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"image 1"}, {"image 1"}}));
		// The result image carries what processImage returned: the same list.
		ASSERT_EQ(output.get().size(), 2u);
		EXPECT_EQ(Velquari::Testing::labels(output.get()[0].data->images()->components(0)),
		          (std::vector<std::string>{"image 1"}));
	}

	// The algorithm refuses frame 99's value of -1 and returns no image, so that frame emits
	// nothing and frame 2 still follows.
	TEST_F(StreamExecutorTest, NoImageMeansNoFrame)
	{
		TestImageStream input(numberedFrames(), 100);
		Executor executor(input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		Frames output(*executor.outputStream());
		input.emitFrame(0);
		input.emitFrame(99);  // refused by the algorithm
		input.emitFrame(2);
		executor.waitUntilCompleted();
		EXPECT_EQ(output.devices(), (std::vector<std::uint64_t>{0, 2}));
	}

	// With `forceBlocking`, creation and processing happen inside `emitFrame`, so no wait is
	// needed before reading `output`.
	TEST_F(StreamExecutorTest, ForceBlockingEmitsBeforeTheInputEmissionReturns)
	{
		TestImageStream input(numberedFrames(), 100);
		Executor executor(input, nullptr);
		executor.forceBlocking = true;
		executor.setStreamAlgorithmName("Add Offset");
		Frames output(*executor.outputStream());
		input.emitFrame(4);
		const auto frames = output.get();
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(frames[0].thread, std::this_thread::get_id());
		// Frame 4, image 0 holds 40; the default offset of 1000 gives 1040.
		EXPECT_EQ(firstSample(*frames[0].data->images()->get(0)), 1040.0f);
		auto* algorithm = dynamic_cast<AddOffsetAlgorithm*>(executor.streamAlgorithm());
		ASSERT_NE(algorithm, nullptr);
		EXPECT_EQ(algorithm->constructorThread, std::this_thread::get_id());
		// An index beyond the frame once the algorithm exists skips the frame.
		executor.imageIndex = 5;
		input.emitFrame(5);
		EXPECT_EQ(output.get().size(), 1u);
		EXPECT_TRUE(log.contains(
		    Log::Error, kCategory,
		    "Image index 5 out of bounds for SharedImageSet with 1 images. No processing will be performed."));
	}

	// `configure` stores the name, queue size and block. Frame 1 creates the algorithm, which then
	// gets offset 7.
	TEST_F(StreamExecutorTest, ConfigureReachesTheRunningAlgorithmOrWaitsForTheNext)
	{
		TestImageStream input(numberedFrames(), 100);
		Executor executor(input, nullptr);
		Properties config;
		config.setParam("algorithmName", std::string("Add Offset"));
		config.setParam("queueSize", 2);
		config.addSubProperties("algorithmConfig")->setParam("offset", 7.0);
		executor.configure(&config);
		EXPECT_EQ(executor.streamAlgorithmName(), "Add Offset");
		EXPECT_EQ(executor.queueSize.value(), 2);
		Frames output(*executor.outputStream());
		input.emitFrame(1);
		executor.waitUntilCompleted();
		auto* algorithm = dynamic_cast<AddOffsetAlgorithm*>(executor.streamAlgorithm());
		ASSERT_NE(algorithm, nullptr);
		EXPECT_EQ(algorithm->offset.value(), 7.0);  // the stored block configured the new algorithm

		// The current name with a block: the running algorithm at once.
		Properties again;
		again.setParam("algorithmName", std::string("Add Offset"));
		again.addSubProperties("algorithmConfig")->setParam("offset", 3.0);
		// Same name as the running algorithm: the block is applied at once, and the offset becomes
		// 3.
		executor.configure(&again);
		EXPECT_EQ(algorithm->offset.value(), 3.0);

		// Another name: stored for a later creation; the running algorithm stays.
		Properties other;
		other.setParam("algorithmName", std::string("Beamforming"));
		other.addSubProperties("algorithmConfig")->setParam("offset", 9.0);
		// A different name only replaces the stored name; the running Add Offset algorithm keeps
		// processing.
		executor.configure(&other);
		EXPECT_EQ(executor.streamAlgorithmName(), "Beamforming");
		EXPECT_EQ(executor.streamAlgorithm(), algorithm);
		input.emitFrame(2);
		executor.waitUntilCompleted();
		// Frame 2 holds 20; 20 + 3 = 23 proves the old algorithm, with offset 3, handled it.
		EXPECT_EQ(firstSample(*output.get().back().data->images()->get(0)), 23.0f);

		// With an algorithm, the configuration names it and holds its settings.
		Properties written;
		// The running algorithm's name and settings are written, not the stored name
		// "Beamforming".
		executor.configuration(&written);
		EXPECT_EQ(written.paramText("algorithmName"), "Add Offset");
		ASSERT_NE(written.subProperties("algorithmConfig"), nullptr);
		EXPECT_EQ(written.subProperties("algorithmConfig")->paramText("offset"), "3");
		EXPECT_EQ(written.paramText("queueSize"), "2");

		Properties empty;
		// A block with no name clears the name.
		executor.configure(&empty);
		EXPECT_EQ(executor.streamAlgorithmName(), "");
	}

	// Without a running algorithm, `configuration` writes the stored block. Setting a name again,
	// even the same one, discards it.
	TEST_F(StreamExecutorTest, ConfigurationWithoutAlgorithmKeepsTheStoredBlock)
	{
		TestImageStream input(numberedFrames(), 100);
		Executor executor(input, nullptr);
		Properties config;
		config.setParam("algorithmName", std::string("Add Offset"));
		config.addSubProperties("algorithmConfig")->setParam("offset", 7.0);
		executor.configure(&config);
		Properties written;
		executor.configuration(&written);
		EXPECT_EQ(written.paramText("algorithmName"), "Add Offset");
		ASSERT_NE(written.subProperties("algorithmConfig"), nullptr);
		EXPECT_EQ(written.subProperties("algorithmConfig")->paramText("offset"), "7");
		executor.setStreamAlgorithmName("Add Offset");  // drops the stored block
		Properties after;
		executor.configuration(&after);
		EXPECT_EQ(after.subProperties("algorithmConfig"), nullptr);
	}

	// The gate holds the worker inside frame 0's processing while `reset()` starts. The releaser
	// opens the gate 20 ms later, so the destructor returns only after the frame finished.
	TEST_F(StreamExecutorTest, DestructionWaitsForTheFrameInProcess)
	{
		TestImageStream input(numberedFrames(), 100);
		auto executor = std::make_unique<Executor>(input, nullptr);
		executor->setStreamAlgorithmName("Add Offset");
		Gate gate;
		std::atomic<bool> finished{false};
		AddOffsetAlgorithm::onProcess = [&](const SharedImage&, float value) {
			if (value == 0.0f)
			{
				gate.enter();
				finished = true;
			}
		};
		input.emitFrame(0);
		gate.waitUntilEntered();
		std::thread releaser([&] {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			gate.open();
		});
		executor.reset();
		EXPECT_TRUE(finished.load());
		releaser.join();
		EXPECT_EQ(AddOffsetAlgorithm::instances.load(), 0);
		// After destruction no algorithm instance is left and the input has no connection to the
		// executor.
		EXPECT_EQ(input.dataSignal.connectionCount(), 0);
	}

	// The input is destroyed while the executor lives. The executor notices, reports a null input,
	// and its output still opens, starts and closes.
	TEST_F(StreamExecutorTest, TheInputMayGoFirst)
	{
		auto input = std::make_unique<TestImageStream>(numberedFrames(), 1000);
		Executor executor(*input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		ASSERT_TRUE(input->open() && input->start());
		ASSERT_TRUE(waitFor([&] { return input->framesEmitted() >= 3; }));
		input.reset();
		EXPECT_EQ(executor.inputStream(), nullptr);
		executor.setStreamAlgorithmName("Add Offset");  // nothing left to connect to
		SingleImageAlgorithmExecutorStream* output = executor.outputStream();
		ASSERT_TRUE(output->open());
		EXPECT_TRUE(output->start());  // no input to start
		// Unlike in the defaults test, pausing is not offered once there is no input.
		EXPECT_FALSE(output->supportsPausing());
		EXPECT_TRUE(output->close());
	}

	// `takeOutput` hands the output stream to the list. Destroying the list while frames flow
	// clears `outputStream()` and drops the executor's input connection.
	TEST_F(StreamExecutorTest, DestroyingTheTakenOutputStopsListening)
	{
		TestImageStream input(numberedFrames(), 1000);
		Executor executor(input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		const int connections = input.dataSignal.connectionCount();
		OwningDataList taken = executor.takeOutput();
		ASSERT_EQ(taken.size(), 1);
		EXPECT_EQ(taken.at(0), executor.outputStream());
		EXPECT_TRUE(executor.isOutputTaken());
		ASSERT_TRUE(input.open() && input.start());
		ASSERT_TRUE(waitFor([&] { return input.framesEmitted() >= 3; }));
		taken = OwningDataList();
		EXPECT_EQ(executor.outputStream(), nullptr);
		EXPECT_EQ(input.dataSignal.connectionCount(), connections - 1);
		// With the worker gone, nothing is queued, so this does not block.
		executor.waitUntilCompleted();  // the worker is gone: returns at once
		EXPECT_TRUE(input.close());
	}

	// `resetStream` makes the executor forget the stream; here the test's `unique_ptr` owns it.
	// The stream must still be usable after the executor is gone.
	TEST_F(StreamExecutorTest, ResetStreamForgetsWithoutDeleting)
	{
		TestImageStream input(numberedFrames(), 100);
		auto executor = std::make_unique<Executor>(input, nullptr);
		std::unique_ptr<Stream> output(executor->outputStream());
		executor->resetStream();
		EXPECT_EQ(executor->stream(), nullptr);
		executor->takeOutput();
		executor.reset();  // must not delete the stream
		EXPECT_EQ(output->currentState(), Stream::State::Closed);
	}

	// Frames uploaded to GL and emitted by the stream's own thread, which has a context, are
	// processed with their textures and no warning.
	TEST_F(StreamExecutorTest, GlFramesFromAThreadWithAContextAreFenced)
	{
		if (const std::string reason = glUnavailable(); !reason.empty())
			GTEST_SKIP() << reason;
		TestImageStream input(numberedFrames(), 500);
		input.setUploadToGl(true);
		input.setMaxFrames(5);
		Executor executor(input, nullptr);
		executor.processOnGpu = true;
		executor.setStreamAlgorithmName("Add Offset");
		std::atomic<int> withTexture{0};
		AddOffsetAlgorithm::onProcess = [&](const SharedImage& image, float) {
			withTexture += GL::hasGlImage(image);
		};
		Frames output(*executor.outputStream());
		ASSERT_TRUE(input.open() && input.start());
		ASSERT_TRUE(waitFor([&] { return input.framesEmitted() == 5; }));
		executor.waitUntilCompleted();
		EXPECT_EQ(output.get().size(), 5u);
		// All 5 frames reached the algorithm with a GL image attached.
		EXPECT_EQ(withTexture.load(), 5);
		EXPECT_FALSE(log.contains(Log::Warning, kCategory,
		                          "ImageStreamData contains GL images, but the emitting thread does not have a GL "
		                          "context. Cannot synchronize GL contexts. Results may be incomplete"));
		EXPECT_TRUE(input.close());
		// The same frames emitted from a thread without a context go on unfenced, with a warning.
		input.emitFrame(7);
		executor.waitUntilCompleted();
		EXPECT_EQ(output.get().size(), 6u);
		EXPECT_TRUE(log.contains(Log::Warning, kCategory,
		                         "ImageStreamData contains GL images, but the emitting thread does not have a GL "
		                         "context. Cannot synchronize GL contexts. Results may be incomplete"));
	}

	// Settings change about every 300 µs while 400 two-image frames flow. Every output must still
	// come from a single frame.
	TEST_F(StreamExecutorTest, SettingsChangeWhileFramesFlow)
	{
		TestImageStream input(numberedFrames(2), 2000);
		input.setMaxFrames(400);
		Executor executor(input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		Frames output(*executor.outputStream());
		ASSERT_TRUE(input.open() && input.start());
		for (int i = 0; input.framesEmitted() < 400; ++i)
		{
			executor.imageIndex = i % 2;
			executor.forceBlocking = i % 3 == 0;
			executor.queueSize = 1 + i % 5;
			executor.processOnGpu = false;
			std::this_thread::sleep_for(std::chrono::microseconds(300));
		}
		executor.waitUntilCompleted();
		EXPECT_TRUE(input.close());
		executor.forceBlocking = false;
		// Each output image is image 0 or 1 of its own frame, with the offset.
		for (const auto& f : output.get())
		{
			// Removes the default offset of 1000. Example: frame 7 must yield 70 or 71, whichever
			// image index was in effect.
			const float value = firstSample(*f.data->images()->get(0)) - 1000.0f;
			const float frameBase = float(f.data->timestampDevice() * 10);
			EXPECT_TRUE(value == frameBase || value == frameBase + 1) << f.data->timestampDevice();
		}
		EXPECT_GT(output.get().size(), 0u);
	}

	// The shared helper acts from an output slot in every mode. The setter given here switches
	// between blocking and worker processing.
	TEST_F(StreamExecutorTest, ASlotOnTheOutputMayStopOrDestroyEitherStream)
	{
		Velquari::Testing::actFromAnOutputSlotInEveryMode<Executor>(
		    numberedFrames(), [](Executor& executor, bool blocking) { executor.forceBlocking = blocking; });
	}
}
