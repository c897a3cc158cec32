// The loaded plug-in offers both scan conversions under their ids and display names, with the
// embedded program, and gives them no controller; the host's executor finds the scan conversion
// by its name and runs it on the frames of a stream.
#include "PluginFixture.h"
#include "StreamTestHelpers.h"
#include "sdk/Stream/StreamTestSupport.h"

#include "bmode/ScanConversionUltrafastImaging.h"
#include "bmode/StreamScanConversionAlgorithm.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>
#include <velquari/US/FanMask.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/UltrasoundMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

namespace Velquari::US::Testing
{
	TEST_F(LoadedPluginTest, ScanConversionIsCreatedByIdAndByDisplayNameAndRunsTheEmbeddedProgram)
	{
		if (const std::string reason = glUnavailable(); !reason.empty())
			GTEST_SKIP() << "no headless OpenGL 4.5 context: " << reason;
		GL::ScopedContext context;
		UltrasoundSweep sweep;
		sweep.setFrameGeometry(std::make_unique<FrameGeometryLinear>(8, 8));
		sweep.components().add(std::make_unique<UltrasoundMetadata>());
		auto frame = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 8, 16));
		frame->setSpacing({1, 0.5, 1});
		sweep.add(std::make_shared<SharedImage>(std::move(frame)));
		const DataList data{&sweep};

		std::vector<std::unique_ptr<Algorithm>> created;
		created.push_back(FactoryRegistry::instance().createAlgorithm("Quorvane.ScanConversionUltrafastImaging", data));
		created.push_back(
		    FactoryRegistry::instance().createAlgorithmByName("Scan-conversion for Ultrafast Imaging", data));
		for (const auto& algorithm : created)
		{
			ASSERT_NE(algorithm, nullptr);
			ASSERT_NE(dynamic_cast<ScanConversionUltrafastImaging*>(algorithm.get()), nullptr);
			EXPECT_EQ(algorithm->factoryInfo().id, "Quorvane.ScanConversionUltrafastImaging");
			EXPECT_EQ(algorithm->factoryInfo().name, "Scan-conversion for Ultrafast Imaging");
			EXPECT_EQ(FactoryRegistry::instance().createController(algorithm.get()), nullptr);
			algorithm->compute();
			EXPECT_EQ(algorithm->status(), Algorithm::Success);
			EXPECT_EQ(algorithm->takeOutput().size(), 1);
		}
		// The advanced scan conversion exists for streams only.
		EXPECT_EQ(FactoryRegistry::instance().createAlgorithm("Quorvane.StreamScanConversion", data), nullptr);
		StreamScanConversionAlgorithm advanced;
		EXPECT_EQ(FactoryRegistry::instance().createController(&advanced), nullptr);
	}

	TEST_F(LoadedPluginTest, TheHostExecutorRunsTheScanConversionOnEveryFrameOfAStream)
	{
		if (const std::string reason = glUnavailable(); !reason.empty())
			GTEST_SKIP() << "no headless OpenGL 4.5 context: " << reason;
		GL::ScopedContext context;
		// Frame k: one 8 x 16 beamformed image (modality 4) holding k + 1 everywhere, described on
		// the image itself.
		Velquari::Testing::TestImageStream input(
		    [](std::uint64_t k) {
			    auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 8, 16));
			    image->setSpacing({1, 0.5, 1});
			    for (std::size_t i = 0; i < image->size(); ++i)
				    image->pointer()[i] = float(k + 1);
			    auto frame = std::make_shared<SharedImage>(std::move(image));
			    frame->components().add(std::make_unique<UltrasoundMetadata>());
			    frame->components().add(std::make_unique<FrameGeometryMetadata>(std::make_unique<FrameGeometryLinear>(8, 8)));
			    auto set = std::make_shared<SharedImageSet>();
			    set->setKind(1);
			    set->setModality(4);
			    set->add(std::move(frame));
			    return set;
		    },
		    100, 5, 4);
		Algorithm* created = nullptr;
		ASSERT_TRUE(ScanConversionUltrafastImaging::createCompatible(DataList{&input}, &created));
		std::unique_ptr<StreamAlgorithmExecutor> executor(dynamic_cast<StreamAlgorithmExecutor*>(created));
		ASSERT_NE(executor, nullptr);
		// Frames are processed on this thread, in its context, so the results can be read here.
		executor->blocking = true;
		Velquari::Testing::FrameRecorder output(*executor->outputStream());
		input.emitFrame(0);
		input.emitFrame(1);
		EXPECT_NE(dynamic_cast<ScanConversionUltrafastImaging*>(executor->streamAlgorithm()), nullptr);
		const auto frames = output.frames();
		ASSERT_EQ(frames.size(), 2u);
		for (std::size_t k = 0; k < frames.size(); ++k)
		{
			const auto& images = frames[k].data->images();
			ASSERT_TRUE(images && images->size() == 1);
			const SharedImage& result = *images->get(0);
			EXPECT_NE(dynamic_cast<const FanMask*>(result.mask().get()), nullptr);
			const auto* metadata = images->components(0).findComponent<UltrasoundMetadata>();
			ASSERT_NE(metadata, nullptr);
			EXPECT_TRUE(metadata->scanConverted);
			// The linear frame fills its 16 x 16 output: every pixel holds the frame's value.
			const auto& values = static_cast<const TypedImage<float>&>(result.mem());
			ASSERT_EQ(values.descriptor().width, 16);
			ASSERT_EQ(values.descriptor().height, 16);
			for (std::size_t i = 0; i < values.size(); ++i)
				ASSERT_EQ(values.pointer()[i], float(k + 1)) << "pixel " << i << " of frame " << k;
		}
	}
}
