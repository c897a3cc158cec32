// Every step given an image without samples refuses it at once, whatever its other extents: they
// may be as large as a file's header declares (up to 2^31 - 1), and nothing may be sized by them.
#include "PluginFixture.h"
#include "StreamTestHelpers.h"

#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "bmode/ScanConversionUltrafastImaging.h"
#include "plugin/QuorvaneAlgorithmFactory.h"
#include "plugin/Repository_VelquariQuorvanePlugin.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "processing/BeamformingAlgorithm.h"
#include "processing/ChannelDataFilterAlgorithm.h"
#include "processing/ChannelDataRemappingAlgorithm.h"
#include "processing/IqDemodulationAlgorithm.h"
#include "support/ChannelDataTestStream.h"
#include "support/EmptyImages.h"
#include "support/LogCapture.h"
#include "support/PeakMemoryProbe.h"

#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Stream/ImageStreamData.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using Velquari::Testing::PeakMemoryProbe;
		using namespace Velquari::Testing;

		/// Far below what a step sized by the empty image's other extents would take.
		constexpr std::int64_t kSmallGrowth = std::int64_t(64) << 20;

		// Wraps emptyMemImage's image of shape s in a new SharedImage on each call.
		std::shared_ptr<SharedImage> emptyImage(const EmptyShape& s, int pixelType)
		{
			auto image = std::make_shared<SharedImage>(emptyMemImage(s, pixelType));
			image->setModality(4);
			return image;
		}

		/// The small plane-wave channel-data set's description, on the set and on `image`, its only image.
		std::unique_ptr<SharedImageSet> channelDataSetOf(std::shared_ptr<SharedImage> image)
		{
			// Only the description is taken from the small set; its images are not added, so the
			// step sees just the empty image.
			auto set = smallChannelDataSet();
			auto result = std::make_unique<SharedImageSet>();
			result->setKind(set->kind());
			result->setModality(set->modality());
			result->components() = set->components();
			// Described on the image too, as a stream's frames are (remapping reads the image's own).
			image->components() = set->components();
			result->add(std::move(image));
			return result;
		}

		// A step under test: its trace name, the log category its errors are expected under, and a
		// factory that builds it on a set.
		struct Step
		{
			const char* name;
			const char* logCategory;
			std::function<std::unique_ptr<Algorithm>(const SharedImageSet*)> create;
		};

		// Constructs A directly on the set, without going through the factory registry.
		template <class A>
		std::function<std::unique_ptr<Algorithm>(const SharedImageSet*)> constructed()
		{
			return [](const SharedImageSet* set) { return std::make_unique<A>(set); };
		}

		const Step kSteps[] = {
		    {"ChannelDataFilter", "ChannelDataFilterAlgorithm", constructed<ChannelDataFilterAlgorithm>()},
		    {"ChannelDataRemapping", "ChannelDataRemappingAlgorithm", constructed<ChannelDataRemappingAlgorithm>()},
		    {"EnvelopeDetection", "EnvelopeDetectionAlgorithm", constructed<EnvelopeDetectionAlgorithm>()},
		    {"LogCompression", "LogCompressionAlgorithm", constructed<LogCompressionAlgorithm>()},
		    {"IqDemodulation", "IqDemodulationAlgorithm", constructed<IqDemodulationAlgorithm>()},
		    {"Beamforming", "BeamformingAlgorithm", constructed<BeamformingAlgorithm>()},
		    {"ScanConversionUltrafastImaging", "ScanConversionUltrafastImaging",
		     constructed<ScanConversionUltrafastImaging>()},
		};

		class EmptyImageStepsTest : public ::testing::Test
		{
		protected:
			// Registered for the fixture's lifetime and removed in the destructor, so the registry
			// never holds a pointer to a destroyed `resources`.
			EmptyImageStepsTest() { Resource::addRepository(&resources); }
			~EmptyImageStepsTest() override { Resource::removeRepository(&resources); }

			LogCapture log;
			Repository_VelquariQuorvanePlugin resources;
		};
	}

	// For every step, pixel type and empty shape, the step runs twice on one empty image: once as
	// a whole compute, and once as a single processImage call, as a stream executor makes it. Both
	// runs must fail with the same message under the step's own category.
	TEST_F(EmptyImageStepsTest, EveryStepRefusesAnImageWithoutSamplesAtOnce)
	{
		for (const Step& step : kSteps)
			for (const StepPixelType& type : kStepPixelTypes)
				for (const EmptyShape& shape : allEmptyShapes())
				{
					SCOPED_TRACE(fmt::format("{}, {}, {}", step.name, type.name, extentsText(shape)));
					const std::shared_ptr<SharedImage> image = emptyImage(shape, type.code);
					const std::unique_ptr<SharedImageSet> set = channelDataSetOf(image);
					const std::string expected = noSamplesMessage(shape, type);
					// Started before the step is created, so the peak it measures covers
					// construction as well as both runs.
					const PeakMemoryProbe memory;

					// A whole run, as the tool starts it.
					const std::unique_ptr<Algorithm> algorithm = step.create(set.get());
					algorithm->compute();
					EXPECT_EQ(algorithm->status(), Algorithm::Error);
					EXPECT_TRUE(algorithm->takeOutput().empty());
					EXPECT_TRUE(log.contains(Log::Error, step.logCategory, expected));

					// One image, as a stream executor hands it over.
					const auto* processor = dynamic_cast<const SequentialImageProcessor*>(algorithm.get());
					ASSERT_NE(processor, nullptr);
					// Cleared so that the next check sees only the processImage error, not the one
					// from compute.
					log.clear();
					const auto [result, components] = processor->processImage(image, set->components());
					EXPECT_EQ(result, nullptr);
					// A failed frame yields neither an image nor components.
					EXPECT_EQ(components.size(), 0);
					EXPECT_TRUE(log.contains(Log::Error, step.logCategory, expected));
					log.clear();

					// The probe may be unusable on some platforms, so the growth limit is checked
					// only where it works; 64 << 20 is 67108864 bytes.
					if (memory.usable())
					{
						EXPECT_LT(memory.peakGrowthBytes(), kSmallGrowth);
					}
				}
	}

	TEST_F(EmptyImageStepsTest, TheStreamExecutorPassesOverAnEmptyFrameAndGoesOn)
	{
		QuorvaneAlgorithmFactory quorvane;
		// Registered so the executor can find the remapping step by name, and removed only after
		// the executor is destroyed.
		FactoryRegistry::instance().addAlgorithmFactory(&quorvane);
		const auto reference = smallChannelDataSet();
		const FrameAcquisition& acquisition = *reference->components().findComponent<FrameAcquisition>();
		ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		const auto frames = channelDataFrames(acquisition, {{{0, 5}, 1}}, format);
		// Frame 1 holds an image of no samples whose other extents are as large as they come.
		TestImageStream input(
		    [&](std::uint64_t k) {
			    std::shared_ptr<SharedImageSet> set = frames(k);
			    // Every frame except frame 1 comes from the generator unchanged.
			    if (k != 1)
				    return set;
			    auto empty = std::make_shared<SharedImageSet>();
			    empty->setKind(set->kind());
			    empty->setModality(set->modality());
			    // Holds zero samples, although its first extent is 2147483647, the largest int32.
			    auto image = emptyImage({2147483647, 0, 300}, PixelType::Int16);
			    // Carries the frame's own description, which remapping reads from the image.
			    image->components() = set->get(0)->components();
			    empty->add(std::move(image));
			    return empty;
		    },
		    100);
		{
			SingleImageStreamAlgorithmExecutor executor(input, nullptr);
			// Blocking mode, so once the queue is drained each frame is processed on the emitting
			// thread as it arrives.
			executor.forceBlocking = true;
			Properties config;
			config.setParam("algorithmName", std::string("Remap Channel Data"));
			executor.configure(&config);
			std::mutex mutex;
			std::vector<std::uint64_t> emitted;
			auto connection = executor.outputStream()->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(mutex);
				emitted.push_back(data->timestampDevice());
			});
			for (std::uint64_t k = 0; k < 3; ++k)
				input.emitFrame(k);
			executor.waitUntilCompleted();
			connection->disconnect();
			// Frame 1 yields no output, and frame 2 is still processed after it.
			EXPECT_EQ(emitted, (std::vector<std::uint64_t>{0, 2}));
		}
		FactoryRegistry::instance().removeAlgorithmFactory(&quorvane);
		// The error is logged under the remapping step's category, with the message for the empty
		// shape and the first entry of kStepPixelTypes.
		EXPECT_TRUE(log.contains(Log::Error, "ChannelDataRemappingAlgorithm",
		                         noSamplesMessage({2147483647, 0, 300}, kStepPixelTypes[0])));
	}
}
