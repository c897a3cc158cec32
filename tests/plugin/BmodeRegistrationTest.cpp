// The loaded plug-in offers envelope detection and log compression for image sets, under their ids
// and display names, with the generic controller that configures on every change.
#include "PluginFixture.h"

#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"

#include "support/qt/QtApplication.h"

#include <velquari/Gui/DefaultAlgorithmController.h>
#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/FactoryRegistry.h>

namespace Velquari::US::Testing
{
	namespace
	{
		// For algorithm type A, creates the algorithm on a small channel-data set twice, once by
		// id and once by display name. For each copy it checks the dynamic type, the factory id
		// and name, and that the registry's controller is the generic one, bound to this very
		// algorithm and configuring on every change.
		template <class A>
		void checkRegistration(const std::string& id, const std::string& displayName)
		{
			SCOPED_TRACE(id);
			const auto channelData = smallChannelDataSet();
			const DataList data{channelData.get()};
			std::unique_ptr<Algorithm> created[] = {FactoryRegistry::instance().createAlgorithm(id, data),
			                                        FactoryRegistry::instance().createAlgorithmByName(displayName, data)};
			for (const std::unique_ptr<Algorithm>& algorithm : created)
			{
				// ASSERT returns from checkRegistration only: the rest of this call is skipped,
				// but the test's other algorithm still gets checked.
				ASSERT_NE(algorithm, nullptr);
				EXPECT_NE(dynamic_cast<const A*>(algorithm.get()), nullptr);
				EXPECT_EQ(algorithm->factoryInfo().id, id);
				EXPECT_EQ(algorithm->factoryInfo().name, displayName);
				::Velquari::Testing::ensureQtApplication();  // controllers are widgets
				const std::unique_ptr<AlgorithmController> controller =
				    FactoryRegistry::instance().createController(algorithm.get());
				const auto* generic = dynamic_cast<const DefaultAlgorithmController*>(controller.get());
				// Any other controller type fails here, before the generic controller's settings
				// are read.
				ASSERT_NE(generic, nullptr);
				EXPECT_EQ(generic->algorithm(), algorithm.get());
				EXPECT_TRUE(generic->configureOnChanged());
			}
		}
	}

	TEST_F(LoadedPluginTest, EnvelopeDetectionAndLogCompressionAreCreatedByIdAndByDisplayName)
	{
		checkRegistration<EnvelopeDetectionAlgorithm>("Quorvane.EnvelopeDetection", "Envelope Detection");
		checkRegistration<LogCompressionAlgorithm>("Quorvane.LogCompression", "Log Compression");
	}
}
