/*
 * Checks the simulated channel-data I/O algorithm as the host reaches it through the plug-in's
 * only algorithm factory. It is offered and instantiated only for an empty selection. Compute then
 * yields an open stream, and a running one once autoStart is set.
 */
#include "PluginFixture.h"

#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/AlgorithmFactory.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

namespace Velquari::US::Testing
{
	namespace
	{
		constexpr const char* kId = "Quorvane.CreateStreamIoSimulatedChannelData";

		// Takes the front factory, which is the plug-in's own since init registers exactly one.
		const AlgorithmFactory& theFactory() { return *FactoryRegistry::instance().algorithmFactories().front(); }
	}

	TEST_F(LoadedPluginTest, SimulatedStreamIsOfferedOnlyWhenNothingIsSelected)
	{
		const AlgorithmFactory::Descriptor* descriptor = theFactory().algorithmDescriptor(kId);
		ASSERT_NE(descriptor, nullptr);
		EXPECT_TRUE(descriptor->compatible(DataList()));
		const auto set = smallChannelDataSet();
		// Any selected data set makes it incompatible, and instantiating it for that selection
		// gives null.
		EXPECT_FALSE(descriptor->compatible(DataList{set.get()}));
		EXPECT_EQ(theFactory().instantiateAlgorithm(kId, DataList{set.get()}), nullptr);

		const auto algorithm = theFactory().instantiateAlgorithm(kId, DataList());
		ASSERT_NE(algorithm, nullptr);
		EXPECT_EQ(algorithm->factoryInfo().id, kId);
		EXPECT_EQ(algorithm->factoryInfo().name, "Simulated Ultrasound Channel Data");
	}

	// The I/O algorithm makes a stream, configures it with its own configuration, opens it and
	// (unless told not to) starts it; the running stream is handed to the caller.
	TEST_F(LoadedPluginTest, SimulatedStreamIsConfiguredOpenedAndStarted)
	{
		auto algorithm = theFactory().instantiateAlgorithm(kId, DataList());
		ASSERT_NE(algorithm, nullptr);
		auto* io = dynamic_cast<StreamIoAlgorithm*>(algorithm.get());
		ASSERT_NE(io, nullptr);

		Properties p;
		p.setParam("targetFrameRate", 12.0);
		p.setParam("noiseAmplitude", 0.0);
		// With autoStart off, compute only opens the stream.
		p.setParam("autoStart", false);
		algorithm->configure(&p);
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::Success);
		Stream* stream = io->stream();
		ASSERT_NE(stream, nullptr);
		EXPECT_EQ(stream->name(), "Simulated Channel Data Stream");
		EXPECT_EQ(stream->kind(), 6);
		EXPECT_EQ(stream->currentState(), Stream::State::Open) << "opened, not started";
		Properties written;
		algorithm->configuration(&written);
		double rate = 0;
		EXPECT_TRUE(written.param("targetFrameRate", rate));
		EXPECT_EQ(rate, 12.0) << "the stream's own configuration";

		Velquari::Testing::LogCapture log;
		Properties started;
		started.setParam("autoStart", true);
		// -1 is rejected with a level 4 log entry and the earlier rate of 12 is kept, while
		// autoStart still takes effect.
		started.setParam("targetFrameRate", -1.0);
		algorithm->configure(&started);
		EXPECT_TRUE(log.contains(4, "SimulatedChannelDataStream",
		                         "Target frame rate -1 is not a number above 0; keeping 12 frames per second"));
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::Success);
		Stream* running = io->stream();
		ASSERT_NE(running, nullptr);
		EXPECT_EQ(running->currentState(), Stream::State::Running);
		OwningDataList output = algorithm->takeOutput();
		// Taking the output leaves the algorithm pointing at the same running stream.
		EXPECT_EQ(io->stream(), running);
		// Stopped and closed so the stream does not keep running past the test.
		EXPECT_TRUE(running->stop());
		EXPECT_TRUE(running->close());
	}
}
