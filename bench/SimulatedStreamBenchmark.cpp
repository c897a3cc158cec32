// Frames of the simulated channel-data stream: 11 plane waves received on 128 channels of a linear
// array, 20 mm deep at 10 MHz, int16 with noise on (so that every frame is rebuilt), for a point
// phantom and the 5 mm grid of 66 scatterers, with the pulses added by the compute program (a GL
// context on the thread) or on the CPU (none).
#include "simulation/SimulatedChannelDataStream.h"
#include "support/SourceTreeShaders.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
	using namespace Velquari;
	using namespace Velquari::US;

	AcquisitionSequence planeWaves()
	{
		FrameParameters p;
		p.eventType = EventType::PlaneWave;
		p.endDepth = 20.0;
		p.pulseFrequency = 2e6;
		p.pulseLength = 2.0;
		p.speedOfSound = 1.54e6;
		p.maxTransmitAperture = 128;
		p.maxReceiveAperture = 128;
		p.receiveSamplingFrequency = 10e6;
		p.planeWave = {0.5235987755982988, 1, 11};
		return AcquisitionSequence(
		    std::vector<FrameAcquisition>{FrameAcquisition(Transducer::createLinear(128, 0.3), p)});
	}

	void simulatedFrames(benchmark::State& state)
	{
		const bool onGl = state.range(0) != 0;
		const int phantom = int(state.range(1));
		std::unique_ptr<GL::ScopedContext> context;
		if (onGl)
			context = std::make_unique<GL::ScopedContext>();
		Testing::SourceTreeShaders shaders;
		Resource::addRepository(&shaders);
		{
			SimulatedChannelDataStream stream;
			stream.setUseSIMUS(false);
			stream.setPixelType(PixelType::Int16);
			stream.setNoiseAmplitude(0.5);
			stream.setPhantomType(phantom);
			stream.setAcquisitionSequence(planeWaves());
			std::size_t samples = 0;
			for (auto _ : state)
			{
				const auto frames = stream.getNextAcquisition();
				if (frames.size() != 1)
				{
					state.SkipWithError("no frame");
					break;
				}
				samples += frames[0].first->descriptor().pixelCount();
			}
			state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
			state.counters["samples/s"] = benchmark::Counter(double(samples), benchmark::Counter::kIsRate);
		}
		Resource::removeRepository(&shaders);
	}
}

BENCHMARK(simulatedFrames)
    ->ArgNames({"gl", "phantom"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
