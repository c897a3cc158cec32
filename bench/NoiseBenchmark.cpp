// The two statements of a simulated frame on a 128-channel x 2048-sample x 11-event int16 frame:
// Gaussian noise, and the scaled add of float echoes, through the CPU evaluation (no GL context on
// the thread) and through the GL evaluator on the current GL driver (llvmpipe here; finished each
// iteration); the noise also through the simulated stream's vector loops (BM_NoiseStreamCpu). "items" counts frame samples per second of real time; the CPU column is the
// process's CPU time, the software renderer's threads included.
#include <imagemath/ImageMath.h>
#include <simulation/NoiseCpu.h>

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace
{
	using namespace Velquari;
	using namespace Velquari::ImageMath;

	constexpr int kChannels = 128;
	constexpr int kSamples = 2048;
	constexpr int kEvents = 11;

	std::unique_ptr<SharedImage> frameImage(int pixelType)
	{
		return std::make_unique<SharedImage>(MemImage::create(ImageDescriptor(pixelType, kChannels, kSamples, kEvents, 1)));
	}

	void setCounters(benchmark::State& state)
	{
		state.SetItemsProcessed(state.iterations() * std::int64_t(kChannels) * kSamples * kEvents);
	}

	void noise(benchmark::State& state, bool withContext)
	{
		std::unique_ptr<GL::ScopedContext> context;
		if (withContext)
			context = std::make_unique<GL::ScopedContext>();
		const auto frame = frameImage(PixelType::Int16);
		int seed = 0;
		for (auto _ : state)
		{
			Array<SharedImage>(frame.get()) = cappedNoise(*frame, NoiseType::Gaussian, 0.0f, 100.0f, seed++);
			if (withContext)
				GL::finish();
		}
		setCounters(state);
	}

	void BM_NoiseStreamCpu(benchmark::State& state)
	{
		const auto frame = frameImage(PixelType::Int16);
		int seed = 0;
		for (auto _ : state)
			US::Simulation::fillWithNoiseCpu(frame->mem(), 100.0f, seed++);
		setCounters(state);
	}

	void scaledAddition(benchmark::State& state, bool withContext)
	{
		std::unique_ptr<GL::ScopedContext> context;
		if (withContext)
			context = std::make_unique<GL::ScopedContext>();
		const auto frame = frameImage(PixelType::Int16);
		const auto echoes = frameImage(PixelType::Float);
		for (auto _ : state)
		{
			Array<SharedImage>(frame.get()) = scaledAdd(*frame, *echoes, 0.5f);
			if (withContext)
				GL::finish();
		}
		setCounters(state);
	}

	void BM_NoiseCpu(benchmark::State& state) { noise(state, false); }
	void BM_NoiseGl(benchmark::State& state) { noise(state, true); }
	void BM_ScaledAddCpu(benchmark::State& state) { scaledAddition(state, false); }
	void BM_ScaledAddGl(benchmark::State& state) { scaledAddition(state, true); }
}

BENCHMARK(BM_NoiseCpu)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_NoiseGl)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_NoiseStreamCpu)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ScaledAddCpu)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ScaledAddGl)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
