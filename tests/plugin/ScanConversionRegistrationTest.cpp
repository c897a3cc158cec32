// The loaded plug-in offers both scan conversions under their ids and display names, with the
// embedded program, and gives them no controller.
#include "PluginFixture.h"

#include "bmode/ScanConversionUltrafastImaging.h"
#include "bmode/StreamScanConversionAlgorithm.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/UltrasoundMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

namespace Velquari::US::Testing
{
	TEST_F(LoadedPluginTest, ScanConversionIsCreatedByIdAndByDisplayNameAndRunsTheEmbeddedProgram)
	{
		try
		{
			GL::ContextManager::get();
		}
		catch (const std::exception& e)
		{
			GTEST_SKIP() << "no headless OpenGL 4.5 context: " << e.what();
		}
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
}
