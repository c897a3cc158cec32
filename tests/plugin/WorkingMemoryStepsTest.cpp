// Every step whose working memory follows from the sizes it is given refuses, before it allocates,
// sizes that take more than the memory available, with the figures and what to change.
#include "PluginFixture.h"

#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "plugin/Repository_VelquariQuorvanePlugin.h"
#include "processing/BeamformingAlgorithm.h"
#include "processing/ChannelDataFilterAlgorithm.h"
#include "processing/ChannelDataRemappingAlgorithm.h"
#include "processing/IqDemodulationAlgorithm.h"
#include "processing/WorkingMemory.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironmentVariable.h"

#include <velquari/Lib/SequentialImageProcessor.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace Velquari::US::Testing
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using Velquari::Testing::ScopedEnvironmentVariable;

		/// The small plane-wave channel-data set's description, on the set and on its one float image
		/// of 256 channels x 4096 samples (4 MiB).
		std::unique_ptr<SharedImageSet> largeFloatSet()
		{
			auto reference = smallChannelDataSet();
			auto set = std::make_unique<SharedImageSet>();
			set->setKind(reference->kind());
			set->setModality(reference->modality());
			set->components() = reference->components();
			auto image = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 256, 4096, 1)));
			image->setModality(4);
			// Described on the image too, as a stream's frames are (remapping reads the image's own).
			image->components() = reference->components();
			set->add(std::move(image));
			return set;
		}

		struct Step
		{
			const char* name;
			const char* logCategory;
			std::function<std::unique_ptr<Algorithm>(const SharedImageSet*)> create;
			/// Worked out by hand from what the step keeps at once.
			const char* refusal;
		};

		template <class A>
		std::function<std::unique_ptr<Algorithm>(const SharedImageSet*)> constructed()
		{
			return [](const SharedImageSet* set) { return std::make_unique<A>(set); };
		}

		const Step kSteps[] = {
		    // The filtered image on the device and its host copy: 2 x 4 MiB.
		    {"ChannelDataFilter", "ChannelDataFilterAlgorithm", constructed<ChannelDataFilterAlgorithm>(),
		     "Filtering an image of 256 x 4096 x 1 pixels needs about 8 MiB of working memory, but 1 MiB are available "
		     "(QUORVANE_MEMORY_LIMIT_MIB=1): give it smaller images (fewer channels, samples or events per frame)"},
		    // The remapped image likewise.
		    {"ChannelDataRemapping", "ChannelDataRemappingAlgorithm", constructed<ChannelDataRemappingAlgorithm>(),
		     "Remapping an image of 256 x 4096 x 1 pixels needs about 8 MiB of working memory, but 1 MiB are available "
		     "(QUORVANE_MEMORY_LIMIT_MIB=1): give it smaller images (fewer channels, samples or events per frame)"},
		    // Two float channels, not decimated, twice: 16 MiB.
		    {"IqDemodulation", "IqDemodulationAlgorithm", constructed<IqDemodulationAlgorithm>(),
		     "Demodulating an image of 256 x 4096 x 1 pixels needs about 16 MiB of working memory, but 1 MiB are "
		     "available (QUORVANE_MEMORY_LIMIT_MIB=1): raise \"decimationFactor\" or give it smaller images (fewer "
		     "channels, samples or events per frame)"},
		    // A copy of the RF (4 MiB) and its validity (1 MiB); per kept pixel (all 2^20 of them) float
		    // I and Q, the IQ sample and the compressed value, 20 bytes: 25 MiB.
		    {"EnvelopeDetection", "EnvelopeDetectionAlgorithm", constructed<EnvelopeDetectionAlgorithm>(),
		     "Detecting the envelope of an image of 256 x 4096 x 1 pixels needs about 25 MiB of working memory, but 1 "
		     "MiB are available (QUORVANE_MEMORY_LIMIT_MIB=1): raise \"decimationFactor\" or give it smaller images "
		     "(fewer channels, samples or events per frame)"},
		    // The magnitude and the compressed value of each of the 2^20 pixels.
		    {"LogCompression", "LogCompressionAlgorithm", constructed<LogCompressionAlgorithm>(),
		     "Compressing an image of 256 x 4096 x 1 pixels needs about 8 MiB of working memory, but 1 MiB are "
		     "available (QUORVANE_MEMORY_LIMIT_MIB=1): give it smaller images (fewer channels, samples or events per "
		     "frame)"},
		    // 512 x 512 pixels (the default "outputSize", compounded): the float output twice (8 bytes)
		    // and the map of 3 polygon regions with the GL positions and their read-back, two floats
		    // each (40 bytes): 48 x 2^18 bytes.
		    {"Beamforming", "BeamformingAlgorithm", constructed<BeamformingAlgorithm>(),
		     "Beamforming into 512 x 512 x 1 pixels needs about 12 MiB of working memory, but 1 MiB are available "
		     "(QUORVANE_MEMORY_LIMIT_MIB=1): choose a smaller \"outputSize\" (now 512 x 512)"},
		};

		class WorkingMemoryStepsTest : public ::testing::Test
		{
		protected:
			WorkingMemoryStepsTest() { Resource::addRepository(&resources); }
			~WorkingMemoryStepsTest() override { Resource::removeRepository(&resources); }

			LogCapture log;
			Repository_VelquariQuorvanePlugin resources;
		};
	}

	TEST_F(WorkingMemoryStepsTest, EveryStepRefusesSizesPastTheMemoryAvailableBeforeAllocating)
	{
		const std::unique_ptr<SharedImageSet> set = largeFloatSet();
		for (const Step& step : kSteps)
		{
			SCOPED_TRACE(step.name);
			const std::unique_ptr<Algorithm> algorithm = step.create(set.get());
			const auto& processor = dynamic_cast<const SequentialImageProcessor&>(*algorithm);
			{
				const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "1");
				algorithm->compute();
				EXPECT_EQ(algorithm->status(), Algorithm::Error);
				EXPECT_TRUE(log.contains(Log::Error, step.logCategory, step.refusal));
				log.clear();
				EXPECT_EQ(processor.processImage(set->get(0), set->components()).first, nullptr);
				EXPECT_TRUE(log.contains(Log::Error, step.logCategory, step.refusal));
				log.clear();
			}
			// With the memory there, the step goes on to its work (which this image's shape may fail
			// for other reasons).
			const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "1024");
			processor.processImage(set->get(0), set->components());
			for (const auto& entry : log.entries())
				EXPECT_EQ(entry.message.find("of working memory"), std::string::npos) << entry.message;
			log.clear();
		}
	}

	TEST_F(WorkingMemoryStepsTest, BeamformingCountsTheMapOnlyWhenItBuildsOne)
	{
		const auto set = smallChannelDataSet();
		BeamformingAlgorithm beamforming(set.get());
		beamforming.outputSize = Eigen::Vector2i(512, 512);
		// int16 output twice (4 bytes) and the map of 3 polygon regions (40 bytes) per pixel: 11 MiB;
		// the output alone 1 MiB.
		{
			const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "10");
			EXPECT_EQ(beamforming.processImage(set->get(0), set->components()).first, nullptr);
			EXPECT_TRUE(log.contains(Log::Error, "BeamformingAlgorithm",
			                         "Beamforming into 512 x 512 x 1 pixels needs about 11 MiB of working memory, but 10 "
			                         "MiB are available (QUORVANE_MEMORY_LIMIT_MIB=10): choose a smaller \"outputSize\" "
			                         "(now 512 x 512)"));
		}
		{
			const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "11");
			EXPECT_NE(beamforming.processImage(set->get(0), set->components()).first, nullptr);
		}
		// The map is kept for the next image, which needs room for its output only.
		const ScopedEnvironmentVariable limit(kMemoryLimitVariable, "2");
		EXPECT_NE(beamforming.processImage(set->get(0), set->components()).first, nullptr);
		// A new size needs a new map.
		beamforming.outputSize = Eigen::Vector2i(512, 1024);
		EXPECT_EQ(beamforming.processImage(set->get(0), set->components()).first, nullptr);
	}
}
