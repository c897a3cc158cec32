/*
 * Tests the plug-in's algorithm and controller factories. With the plug-in loaded by the
 * LoadedPluginTest fixture, the registry's single algorithm factory must list descriptors in
 * registrationTable order with matching fields. Beamforming must accept exactly one channel data
 * set, and created algorithms must carry their factory information. The registry must give
 * beamforming the generic DefaultAlgorithmController. A directly built QuorvaneControllerFactory
 * is checked case by case, mapping each algorithm's dynamic type to a panel, the generic
 * controller or null. A directly built QuorvaneAlgorithmFactory must keep the first registration
 * of a repeated id and log a warning.
 */
#include "PluginFixture.h"
#include "RegistrationTable.h"

#include "plugin/QuorvaneAlgorithmFactory.h"
#include "plugin/QuorvaneControllerFactory.h"
#include "plugin/Repository_VelquariQuorvanePlugin.h"
#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "bmode/ScanConversionUltrafastImaging.h"
#include "bmode/StreamScanConversionAlgorithm.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "plugin/SingleImageStreamAlgorithmExecutorController.h"
#include "processing/BeamformingAlgorithm.h"
#include "processing/ChannelDataFilterAlgorithm.h"
#include "processing/ChannelDataRemappingAlgorithm.h"
#include "processing/IqDemodulationAlgorithm.h"
#include "simulation/SimulatedChannelDataStream.h"
#include "support/IdleImageStream.h"
#include "widgets/SimulatedChannelDataStreamController.h"
#include "support/LogCapture.h"

#include "support/qt/QtApplication.h"

#include <velquari/Gui/DefaultAlgorithmController.h>
#include <velquari/Lib/AlgorithmController.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Stream/CreateStreamIoAlgorithm.h>

#include <functional>

namespace Velquari::US::Testing
{
	namespace
	{
		/// An algorithm the plug-in knows nothing about.
		class ForeignAlgorithm : public Algorithm
		{
		public:
			// Does nothing; the class exists only as a type that neither factory recognises.
			void compute() override {}
		};

		// Requires the registry to hold exactly one algorithm factory and returns it. Any other
		// count throws, which fails the calling test instead of letting it inspect the wrong
		// factory.
		const AlgorithmFactory& pluginFactory()
		{
			const auto factories = FactoryRegistry::instance().algorithmFactories();
			if (factories.size() != 1)
				throw std::runtime_error("expected exactly one algorithm factory");
			return *factories.front();
		}
	}

	TEST_F(LoadedPluginTest, RegistrationTableInMenuOrder)
	{
		const auto& descriptors = pluginFactory().algorithmDescriptors();
		ASSERT_EQ(descriptors.size(), registrationTable.size());
		// Descriptors are compared index by index, so a change in menu order fails the test just
		// as a changed field does.
		for (std::size_t i = 0; i < descriptors.size(); ++i)
		{
			SCOPED_TRACE(registrationTable[i].id);
			EXPECT_EQ(descriptors[i].id, registrationTable[i].id);
			EXPECT_EQ(descriptors[i].menuPath, registrationTable[i].menuPath);
			EXPECT_EQ(descriptors[i].flags, registrationTable[i].flags);
			EXPECT_TRUE(descriptors[i].enabled);
			EXPECT_EQ(descriptors[i].displayName(), registrationTable[i].displayName);
			EXPECT_TRUE(descriptors[i].create);
			EXPECT_TRUE(descriptors[i].compatible);
		}
		// idOf maps a C++ type to its registered id, which is the "Quorvane." prefix followed by
		// the registered name.
		EXPECT_EQ(pluginFactory().idOf(typeid(BeamformingAlgorithm)), "Quorvane.Beamforming");
	}

	TEST_F(LoadedPluginTest, BeamformingIsOfferedForChannelDataOnly)
	{
		const auto* beamforming = pluginFactory().algorithmDescriptor("Quorvane.Beamforming");
		ASSERT_NE(beamforming, nullptr);
		const auto channelData = smallChannelDataSet();
		// Only a list of exactly one data set is compatible. With an empty list, createAlgorithm
		// also returns null instead of building an algorithm.
		EXPECT_TRUE(beamforming->compatible(DataList{channelData.get()}));
		EXPECT_FALSE(beamforming->compatible(DataList{}));
		EXPECT_FALSE(beamforming->compatible(DataList{channelData.get(), channelData.get()}));
		EXPECT_EQ(FactoryRegistry::instance().createAlgorithm("Quorvane.Beamforming", DataList{}), nullptr);
	}

	TEST_F(LoadedPluginTest, CreatedAlgorithmKnowsItsFactoryInformation)
	{
		const auto channelData = smallChannelDataSet();
		const DataList data{channelData.get()};
		// Creation by full id and creation by bare name must produce the same type and the same
		// factory information.
		for (const auto& create : std::vector<std::function<std::unique_ptr<Algorithm>()>>{
		         [&] { return FactoryRegistry::instance().createAlgorithm("Quorvane.Beamforming", data); },
		         [&] { return FactoryRegistry::instance().createAlgorithmByName("Beamforming", data); }})
		{
			const std::unique_ptr<Algorithm> algorithm = create();
			ASSERT_NE(algorithm, nullptr);
			EXPECT_NE(dynamic_cast<BeamformingAlgorithm*>(algorithm.get()), nullptr);
			EXPECT_EQ(algorithm->factoryInfo().id, "Quorvane.Beamforming");
			EXPECT_EQ(algorithm->factoryInfo().name, "Beamforming");
			// factoryInfo keeps the data items the algorithm was created from.
			EXPECT_EQ(algorithm->factoryInfo().data.items(), data.items());
		}
	}

	TEST_F(LoadedPluginTest, BeamformingGetsTheGenericControllerThatConfiguresOnChange)
	{
		const auto channelData = smallChannelDataSet();
		const std::unique_ptr<Algorithm> algorithm =
		    FactoryRegistry::instance().createAlgorithm("Quorvane.Beamforming", DataList{channelData.get()});
		ASSERT_NE(algorithm, nullptr);
		::Velquari::Testing::ensureQtApplication();  // controllers are widgets
		// The registry passes the algorithm to the plug-in's controller factory;
		// ensureQtApplication is called just before because controllers are widgets.
		const std::unique_ptr<AlgorithmController> controller = FactoryRegistry::instance().createController(algorithm.get());
		ASSERT_NE(controller, nullptr);
		const auto* generic = dynamic_cast<const DefaultAlgorithmController*>(controller.get());
		ASSERT_NE(generic, nullptr);
		EXPECT_EQ(generic->algorithm(), algorithm.get());
		// The generic controller reconfigures the algorithm on each parameter change and shows no
		// title, progress or compute control.
		EXPECT_TRUE(generic->configureOnChanged());
		EXPECT_EQ(generic->title(), "");
		EXPECT_FALSE(generic->showProgress());
		EXPECT_FALSE(generic->showCompute());
	}

	TEST_F(LoadedPluginTest, NoControllerForOtherAlgorithms)
	{
		ForeignAlgorithm foreign;
		// Both an unrecognised algorithm and a null pointer yield no controller.
		EXPECT_EQ(FactoryRegistry::instance().createController(&foreign), nullptr);
		EXPECT_EQ(FactoryRegistry::instance().createController(nullptr), nullptr);
	}

	TEST(QuorvaneControllerFactory, ChoosesByDynamicType)
	{
		const QuorvaneControllerFactory factory;
		EXPECT_EQ(factory.name(), "Quorvane");
		::Velquari::Testing::ensureQtApplication();  // controllers are widgets
		// The scan conversion loads its shader from the plug-in's resources.
		Repository_VelquariQuorvanePlugin resources;
		// The repository is registered so that the scan conversion can load its shader. The
		// Removal guard below unregisters it at scope exit, even when an ASSERT returns early.
		Resource::addRepository(&resources);
		struct Removal
		{
			Repository_VelquariQuorvanePlugin* repository;
			~Removal() { Resource::removeRepository(repository); }
		} removal{&resources};
		::Velquari::Testing::IdleImageStream input;
		const auto channelData = smallChannelDataSet();
		// The lambdas capture this pointer and input by reference, so both must outlive every call
		// in the loop.
		const SharedImageSet* data = channelData.get();
		enum class Expected
		{
			None,
			Generic,
			ExecutorPanel,
			StreamPanel
		};
		struct Case
		{
			const char* name;
			std::function<std::unique_ptr<Algorithm>()> make;
			Expected expected;
		};
		// Stream and executor algorithms get their own panels, and channel-data processing,
		// envelope, log compression and IQ demodulation get the generic controller. Both scan
		// conversions and the foreign type get none. Envelope and log compression are built with a
		// null input, which the factory must still accept.
		const Case cases[] = {
		    {"simulated stream", [] { return std::make_unique<CreateStreamIoAlgorithm<SimulatedChannelDataStream>>(); },
		     Expected::StreamPanel},
		    {"executor", [&] { return std::make_unique<SingleImageStreamAlgorithmExecutor>(input, nullptr); },
		     Expected::ExecutorPanel},
		    {"beamforming", [&] { return std::make_unique<BeamformingAlgorithm>(data); }, Expected::Generic},
		    {"filter", [&] { return std::make_unique<ChannelDataFilterAlgorithm>(data); }, Expected::Generic},
		    {"remapping", [&] { return std::make_unique<ChannelDataRemappingAlgorithm>(data); }, Expected::Generic},
		    {"envelope", [] { return std::make_unique<EnvelopeDetectionAlgorithm>(nullptr); }, Expected::Generic},
		    {"log compression", [] { return std::make_unique<LogCompressionAlgorithm>(nullptr); }, Expected::Generic},
		    {"IQ demodulation", [&] { return std::make_unique<IqDemodulationAlgorithm>(data); }, Expected::Generic},
		    {"scan conversion", [] { return std::make_unique<ScanConversionUltrafastImaging>(); }, Expected::None},
		    {"stream scan conversion", [] { return std::make_unique<StreamScanConversionAlgorithm>(); }, Expected::None},
		    {"foreign", [] { return std::make_unique<ForeignAlgorithm>(); }, Expected::None},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::unique_ptr<Algorithm> algorithm = c.make();
			// The controller is declared after the algorithm, so it is destroyed first and never
			// outlives the algorithm it refers to.
			const std::unique_ptr<AlgorithmController> controller(factory.createController(algorithm.get()));
			switch (c.expected)
			{
			case Expected::None:
				EXPECT_EQ(controller, nullptr);
				break;
			case Expected::Generic:
			{
				const auto* generic = dynamic_cast<const DefaultAlgorithmController*>(controller.get());
				ASSERT_NE(generic, nullptr);
				EXPECT_TRUE(generic->configureOnChanged());
				EXPECT_EQ(generic->title(), "");
				EXPECT_FALSE(generic->showProgress());
				EXPECT_FALSE(generic->showCompute());
				break;
			}
			case Expected::StreamPanel:
				EXPECT_NE(dynamic_cast<const SimulatedChannelDataStreamController*>(controller.get()), nullptr);
				break;
			case Expected::ExecutorPanel:
				EXPECT_NE(dynamic_cast<const SingleImageStreamAlgorithmExecutorController*>(controller.get()), nullptr);
				break;
			}
			// Any controller that is created must refer back to the algorithm it was made for.
			if (controller)
			{
				EXPECT_EQ(controller->algorithm(), algorithm.get());
			}
		}
		// A null algorithm yields no controller.
		EXPECT_EQ(factory.createController(nullptr), nullptr);
	}

	TEST(QuorvaneAlgorithmFactory, ASecondRegistrationOfAnIdWarnsAndKeepsTheFirst)
	{
		QuorvaneAlgorithmFactory factory;
		EXPECT_EQ(factory.name(), "Quorvane");
		// The count before the repeat lets the test show that no descriptor was added.
		const std::size_t before = factory.algorithmDescriptors().size();
		::Velquari::Testing::LogCapture log;
		// The name "Beamforming" maps to the id Quorvane.Beamforming, which is already registered.
		// The new menu path and flags 2 must not replace the existing entry.
		factory.registerAlgorithm<BeamformingAlgorithm>("Beamforming", "Elsewhere;Again", 2);
		// The repeat produces exactly one log entry, a warning naming the id.
		EXPECT_EQ(log.entries().size(), 1u);
		EXPECT_TRUE(log.contains(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Quorvane.Beamforming"));
		ASSERT_EQ(factory.algorithmDescriptors().size(), before);
		const auto* kept = factory.algorithmDescriptor("Quorvane.Beamforming");
		ASSERT_NE(kept, nullptr);
		// The first registration's menu path and zero flags are kept.
		EXPECT_EQ(kept->menuPath, "Ultrasound;Beamforming");
		EXPECT_EQ(kept->flags, 0);
	}
}
