// The loaded plug-in offers the IQ demodulation for one-channel data sets, under its id and its
// display name, with the generic controller that configures on every change.
#include "PluginFixture.h"

#include "plugin/QuorvaneControllerFactory.h"
#include "processing/IqDemodulationAlgorithm.h"

#include "support/qt/QtApplication.h"

#include <velquari/Gui/DefaultAlgorithmController.h>
#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/FactoryRegistry.h>

namespace Velquari::US::Testing
{
	TEST_F(LoadedPluginTest, IqDemodulationIsCreatedByIdAndByDisplayName)
	{
		const auto channelData = smallChannelDataSet();
		const DataList data{channelData.get()};
		// A failing ASSERT_NE inside the lambda returns only from the lambda, so the second lookup
		// still runs when the first gives null.
		const auto check = [&](const std::unique_ptr<Algorithm>& algorithm) {
			ASSERT_NE(algorithm, nullptr);
			EXPECT_NE(dynamic_cast<const IqDemodulationAlgorithm*>(algorithm.get()), nullptr);
			EXPECT_EQ(algorithm->factoryInfo().id, "Quorvane.IqDemodulation");
			EXPECT_EQ(algorithm->factoryInfo().name, "IQ Demodulation");
		};
		// The same one-channel data set serves both lookups, first by id and then by display name.
		check(FactoryRegistry::instance().createAlgorithm("Quorvane.IqDemodulation", data));
		check(FactoryRegistry::instance().createAlgorithmByName("IQ Demodulation", data));
	}

	TEST_F(LoadedPluginTest, IqDemodulationGetsTheGenericControllerThatConfiguresOnChange)
	{
		// Made without input data; only the controller the registry gives it is checked.
		IqDemodulationAlgorithm algorithm(nullptr);
		::Velquari::Testing::ensureQtApplication();  // controllers are widgets
		const std::unique_ptr<AlgorithmController> controller = FactoryRegistry::instance().createController(&algorithm);
		const auto* generic = dynamic_cast<const DefaultAlgorithmController*>(controller.get());
		ASSERT_NE(generic, nullptr);
		EXPECT_EQ(generic->algorithm(), &algorithm);
		EXPECT_TRUE(generic->configureOnChanged());
	}
}
