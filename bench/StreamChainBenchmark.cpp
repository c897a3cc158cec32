// Frames per second of the whole live chain, as "velquari stream" runs it: the simulated
// channel-data stream (11 plane waves from 128 elements, 40 mm deep, the point phantom, noise on,
// simple echoes) emitting at "targetFrameRate", the plug-in's stream executors running
// beamforming (256 x 1024), envelope detection (every 4th row kept) and scan conversion (about
// 256 x 256 output pixels; the counters give the size), each on its own worker with a queue of
// one frame. Each iteration waits for the next scan-converted frame, so the time per iteration is
// the chain's frame period; "frames" counts them per second of real time and "emitted" the
// channel-data frames the stream made meanwhile.
//
// The CPU device layer runs the beamformer, llvmpipe the GL parts (simulation, scan conversion);
// envelope detection takes its CPU form there. Arguments: the pixel type of the channel data
// (5122 int16, 5126 float) and the stream's target frame rate. The CPU column is the process's CPU
// time per output frame (every thread: stream, workers, OpenMP, llvmpipe).
//
// beamformingAlone: the chain's beamforming step on its own, on frames the same stream emitted,
// one frame per iteration through the plug-in's "Beamforming" algorithm: its CPU column is the
// beamformer's own CPU per frame, the yardstick of the chain's.
#include "SimulatedStream.h"
#include "StreamChain.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileRecorder.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/UltrasoundComponents.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <unistd.h>

namespace
{
	using namespace Velquari;
	using namespace Velquari::Tool;

	/// What both benchmarks run in: the plug-in loaded and initialised, a GL context, and the
	/// simulated stream of the benchmark's pixel type (argument 0) at `rate`. No stream, the
	/// benchmark skipped, when the plug-in does not initialise.
	struct SimulatedStreamSetup
	{
		SimulatedStreamSetup(benchmark::State& state, double rate) : registered(registerComponents()), plugin(QUORVANE_PLUGIN_PATH)
		{
			if (plugin.plugin().init() != 0)
			{
				state.SkipWithError("the plug-in failed to initialise");
				return;
			}
			context.emplace();
			StreamOptions options;
			options.pixelType = state.range(0) == PixelType::Float ? "float" : "int16";
			options.rate = rate;
			stream = createSimulatedStream(simulatedStreamConfiguration(options, defaultSequence()));
		}

		static bool registerComponents()
		{
			registerUltrasoundComponents();
			return true;
		}

		bool registered;
		LoadedPlugin plugin;
		std::optional<GL::ScopedContext> context;
		std::unique_ptr<ImageStream> stream;
	};

	void streamChain(benchmark::State& state)
	{
		SimulatedStreamSetup setup(state, double(state.range(1)));
		if (!setup.stream)
			return;
		ImageStream* stream = setup.stream.get();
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

namespace
{
	void beamformingAlone(benchmark::State& state)
	{
		SimulatedStreamSetup setup(state, 30);
		if (!setup.stream)
			return;
		ImageStream* stream = setup.stream.get();
		ChainSettings settings;
		settings.beamformedSize = Eigen::Vector2i(256, 1024);
		// The stream's frames, recorded into a scratch file of our own and read back.
		const std::string path =
		    (std::filesystem::temp_directory_path() / fmt::format("bench-stream-chain-{}.qxf", getpid())).string();
		std::unique_ptr<SharedImageSet> frames;
		{
			ImageFileRecorder recorder;
			if (!recorder.open(path, 8))
			{
				state.SkipWithError("cannot record the stream's frames");
				return;
			}
			StreamChain chain(*stream, settings);
			chain.record(recorder);
			stream->start();
			const bool gotFrame = chain.waitForFrame(std::chrono::steady_clock::now() + std::chrono::seconds(120)).has_value();
			chain.stopRecording();
			stream->stop();
			if (gotFrame && recorder.finish(chain.recordedFields()))
				frames = readImageSet(path);
			std::filesystem::remove(path);
			if (!frames || frames->size() == 0)
			{
				state.SkipWithError("the stream emitted no frame");
				return;
			}
		}
		// One frame, as the executor hands the beamformer one.
		SharedImageSet input;
		input.setKind(frames->kind());
		input.setModality(frames->modality());
		input.components() = frames->components();
		input.add(frames->get(0));
		std::unique_ptr<Algorithm> beamforming =
		    FactoryRegistry::instance().createAlgorithm("Quorvane.Beamforming", DataList{&input});
		if (!beamforming)
		{
			state.SkipWithError("the beamforming algorithm declined the stream's frame");
			return;
		}
		Properties configuration;
		configuration.setParam("outputSize", settings.beamformedSize);
		beamforming->configure(&configuration);
		beamforming->compute();
		if (beamforming->status() != Algorithm::Success)
		{
			state.SkipWithError("beamforming failed");
			return;
		}
		for (auto _ : state)
		{
			beamforming->compute();
			OwningDataList output = beamforming->takeOutput();
			benchmark::DoNotOptimize(output.size());
		}
	}
}

BENCHMARK(streamChain)
    ->ArgNames({"pixelType", "rate"})
    ->Args({PixelType::Int16, 3})
    ->Args({PixelType::Int16, 30})
    ->Args({PixelType::Int16, 1000})
    ->Args({PixelType::Float, 1000})
    ->Iterations(40)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(beamformingAlone)
    ->ArgNames({"pixelType"})
    ->Args({PixelType::Int16})
    ->Args({PixelType::Float})
    ->Iterations(40)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
