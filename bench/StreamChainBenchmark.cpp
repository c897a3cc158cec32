// Frames per second of the whole live chain, as "velquari stream" runs it: the simulated
// channel-data stream (11 plane waves from 128 elements, 40 mm deep, the point phantom, noise on,
// simple echoes) emitting at "targetFrameRate", the plug-in's stream executors running
// beamforming (256 x 1024), envelope detection (every 4th row kept) and scan conversion (about
// 256 x 256 output pixels; the counters give the size), each on its own worker with a queue of
// one frame. Each iteration waits for the next scan-converted frame, so the time per iteration is
// the chain's frame period; "frames" counts them per second of real time and "emitted" the
// channel-data frames the stream made meanwhile.
//
// The CPU device layer runs the beamformer, llvmpipe the GL parts (simulation, envelope filter,
// scan conversion). Arguments: the pixel type of the channel data (5122 int16, 5126 float) and
// the stream's target frame rate.
#include "SimulatedStream.h"
#include "StreamChain.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/UltrasoundComponents.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
	using namespace Velquari;
	using namespace Velquari::Tool;

	void streamChain(benchmark::State& state)
	{
		registerUltrasoundComponents();
		LoadedPlugin plugin(QUORVANE_PLUGIN_PATH);
		if (plugin.plugin().init() != 0)
		{
			state.SkipWithError("the plug-in failed to initialise");
			return;
		}
		GL::ScopedContext context;
		StreamOptions options;
		options.pixelType = state.range(0) == PixelType::Float ? "float" : "int16";
		options.rate = double(state.range(1));
		std::unique_ptr<ImageStream> stream = createSimulatedStream(simulatedStreamConfiguration(options, defaultSequence()));
		ChainSettings settings;
		settings.beamformedSize = Eigen::Vector2i(256, 1024);
		settings.decimation = 4;
		{
			StreamChain chain(*stream, settings);
			stream->start();
			// The first frame creates the executors' algorithms: not timed.
			std::optional<StreamChain::Frame> frame =
			    chain.waitForFrame(std::chrono::steady_clock::now() + std::chrono::seconds(120));
			if (!frame)
			{
				stream->stop();
				state.SkipWithError("no frame came out of the chain");
				return;
			}
			const ImageDescriptor output = frame->set->get(0)->descriptor();
			const std::uint64_t emittedBefore = chain.framesEmitted();
			for (auto _ : state)
			{
				frame = chain.waitForFrame(std::chrono::steady_clock::now() + std::chrono::seconds(120));
				if (!frame)
				{
					state.SkipWithError("the chain stalled");
					break;
				}
			}
			stream->stop();
			state.counters["frames"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
			state.counters["emitted"] =
			    benchmark::Counter(double(chain.framesEmitted() - emittedBefore), benchmark::Counter::kIsRate);
			state.counters["width"] = output.width;
			state.counters["height"] = output.height;
		}
	}
}

BENCHMARK(streamChain)
    ->ArgNames({"pixelType", "rate"})
    ->Args({PixelType::Int16, 30})
    ->Args({PixelType::Int16, 1000})
    ->Args({PixelType::Float, 1000})
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
