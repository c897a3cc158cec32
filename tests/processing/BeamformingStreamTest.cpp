/*
 * Checks that BeamformingAlgorithm, given a single channel-data test stream, wraps itself in a
 * StreamAlgorithmExecutor, and that the executor beamforms streamed frames as a direct call does.
 * The first test covers the compatibility check and the executor's settings right after creation.
 * The second registers a factory for the algorithm, emits two frames into the input stream,
 * collects the executor's output through its data signal, and compares each output image with
 * processImage run directly on the same point-scatterer data.
 */
#include "ProcessingTestSupport.h"
#include "processing/BeamformingAlgorithm.h"
#include "support/ChannelDataTestStream.h"

#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Stream/ImageStreamData.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>

#include <gtest/gtest.h>

#include <mutex>

namespace Velquari::US::Testing
{
	namespace
	{
		// Plane-wave parameters with the end depth cut to 10 on a 16-element linear transducer;
		// both tests call this, so the streams and the direct reference share one geometry.
		FrameAcquisition smallAcquisition()
		{
			FrameParameters p = frameParameters(EventType::PlaneWave, 3, 16);
			p.endDepth = 10;
			return FrameAcquisition(Transducer::createLinear(16, 0.3), p);
		}

		ChannelDataFormat int16Format()
		{
			ChannelDataFormat format;
			format.pixelType = PixelType::Int16;
			return format;
		}
	}

	TEST(BeamformingStream, AChannelDataStreamIsWrappedInTheHostExecutor)
	{
		auto six = makeChannelDataTestStream(smallAcquisition(), {{{0, 5}, 1}}, int16Format(), 100);
		TestImageStream five(channelDataFrames(smallAcquisition(), {}, int16Format()), 100, 5);
		// With a null out-pointer createCompatible only answers whether the input fits; a
		// TestImageStream or two inputs are refused.
		EXPECT_TRUE(BeamformingAlgorithm::createCompatible(DataList{six.get()}, nullptr));
		EXPECT_FALSE(BeamformingAlgorithm::createCompatible(DataList{&five}, nullptr));
		EXPECT_FALSE(BeamformingAlgorithm::createCompatible(DataList{six.get(), six.get()}, nullptr));

		Algorithm* created = nullptr;
		ASSERT_TRUE(BeamformingAlgorithm::createCompatible(DataList{six.get()}, &created));
		// The caller owns whatever createCompatible hands back.
		std::unique_ptr<Algorithm> owned(created);
		auto* executor = dynamic_cast<StreamAlgorithmExecutor*>(created);
		ASSERT_NE(executor, nullptr);
		EXPECT_EQ(executor->streamAlgorithmName(), "Beamforming");
		// Right after creation the executor holds only the algorithm's name; the second test finds
		// an algorithm there once frames have passed.
		EXPECT_EQ(executor->streamAlgorithm(), nullptr);
		EXPECT_FALSE(executor->blocking.value());
		EXPECT_EQ(executor->queueSize.value(), 1);
		EXPECT_EQ(executor->inputStream(), six.get());
	}

	TEST(BeamformingStream, TheExecutorBeamformsEveryFrame)
	{
		SourceTreeShaders::instance();
		// Registers BeamformingAlgorithm under the name the executor reports and removes it in the
		// destructor, so the registry holds it only while this test runs.
		struct Factory : AlgorithmFactory
		{
			Factory() : AlgorithmFactory("BeamformingStreamTest")
			{
				registerAlgorithm<BeamformingAlgorithm>("Beamforming", "Test;Beamforming");
				FactoryRegistry::instance().addAlgorithmFactory(this);
			}
			~Factory() override { FactoryRegistry::instance().removeAlgorithmFactory(this); }
		} factory;

		const FrameAcquisition acquisition = smallAcquisition();
		auto input = makeChannelDataTestStream(acquisition, {{{0, 5}, 1}}, int16Format(), 100);
		Algorithm* created = nullptr;
		ASSERT_TRUE(BeamformingAlgorithm::createCompatible(DataList{input.get()}, &created));
		std::unique_ptr<StreamAlgorithmExecutor> executor(dynamic_cast<StreamAlgorithmExecutor*>(created));
		ASSERT_NE(executor, nullptr);

		std::mutex mutex;
		std::vector<std::shared_ptr<const ImageStreamData>> frames;
		// The slot may run on another thread than the test, so the push here and the reads below
		// both take the mutex.
		auto connection = executor->stream()->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
			std::lock_guard<std::mutex> lock(mutex);
			frames.push_back(std::dynamic_pointer_cast<const ImageStreamData>(data));
		});
		for (std::uint64_t k = 0; k < 2; ++k)
		{
			input->emitFrame(k);
			// Waiting after each frame keeps at most one frame in flight, within the queue size of
			// 1 checked in the first test.
			executor->waitUntilIdle();
		}
		// Disconnected before the results are read, so no later emission touches frames.
		connection->disconnect();
		ASSERT_NE(dynamic_cast<BeamformingAlgorithm*>(executor->streamAlgorithm()), nullptr);

		// The same channel data beamformed directly.
		const auto set = pointScattererSet(acquisition, {{{0, 5}, 1}}, int16Format());
		// Frame 0's own components plus clones of the set's, so the direct call finds the
		// acquisition wherever pointScattererSet put it.
		DataComponentList components = set->components(0);
		for (int c = 0; c < set->components().size(); ++c)
			components.add(set->components().at(c)->clone());
		BeamformingAlgorithm direct(nullptr);
		const auto expected = direct.processImage(set->get(0), components).first;
		ASSERT_NE(expected, nullptr);

		std::lock_guard<std::mutex> lock(mutex);
		ASSERT_EQ(frames.size(), 2u);
		for (std::uint64_t k = 0; k < 2; ++k)
		{
			ASSERT_NE(frames[k], nullptr);
			// Each output keeps the device timestamp passed to emitFrame, here 0 and 1.
			EXPECT_EQ(frames[k]->timestampDevice(), k);
			ASSERT_EQ(frames[k]->size(), 1);
			// Both frames carry the same channel data, so each must match the one direct result
			// pixel for pixel.
			EXPECT_EQ(frames[k]->images()->get(0)->mem(), expected->mem());
		}
		EXPECT_EQ(executor->stream()->kind(), 5);  // beamformed frames are 2-D images
	}
}
