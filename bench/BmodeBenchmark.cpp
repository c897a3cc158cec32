// Envelope detection (mixing, 101-tap low-pass filter, log compression into 8 bits) of float RF
// 512 x 512 x 16, and log compression alone of the IQ result, in pixels per second of real time.
//
// GL path: the calling thread has a GL context, so every image-math step and the filter run as GL
// programs (llvmpipe here); only the decimating resampler reads the filtered image back. CPU path:
// no context on the calling thread, so the image math runs on the CPU (OpenMP over slices) and the
// filter gets a temporary GL context per image.
#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

namespace
{
	using namespace Velquari;
	using namespace Velquari::US;

	constexpr int kWidth = 512;
	constexpr int kHeight = 512;
	constexpr int kSlices = 16;

	/// RF echoes: a 3.5 MHz carrier sampled at 100 MHz under random amplitudes.
	std::shared_ptr<SharedImage> rfImage(int channels)
	{
		auto mem = MemImage::create(ImageDescriptor(PixelType::Float, kWidth, kHeight, kSlices, channels));
		auto* values = static_cast<float*>(mem->data());
		std::mt19937 generator(3);
		std::normal_distribution<float> amplitude(0.0f, 1.0f);
		const std::size_t count = mem->descriptor().pixelCount() * std::size_t(channels);
		for (std::size_t i = 0; i < count; ++i)
		{
			const std::size_t row = (i / std::size_t(kWidth * channels)) % kHeight;
			values[i] = amplitude(generator) * float(std::cos(2.0 * 3.14159265358979 * 0.035 * double(row)));
		}
		return std::make_shared<SharedImage>(std::move(mem));
	}

	void setCounters(benchmark::State& state)
	{
		state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight * kSlices);
	}

	void envelopeDetection(benchmark::State& state, bool withContext)
	{
		std::unique_ptr<GL::ScopedContext> context;
		if (withContext)
			context = std::make_unique<GL::ScopedContext>();
		const auto rf = rfImage(1);
		EnvelopeDetectionAlgorithm algorithm(nullptr);
		for (auto _ : state)
		{
			const auto result = algorithm.processImage(rf, DataComponentList()).first;
			if (!result)
				state.SkipWithError("envelope detection failed");
			if (withContext)
				GL::finish();
			benchmark::DoNotOptimize(result.get());
		}
		setCounters(state);
	}

	void logCompression(benchmark::State& state, bool withContext)
	{
		std::unique_ptr<GL::ScopedContext> context;
		if (withContext)
			context = std::make_unique<GL::ScopedContext>();
		const auto iq = rfImage(2);
		for (auto _ : state)
		{
			const auto result = LogCompressionAlgorithm::logCompression(*iq, {});
			if (!result)
				state.SkipWithError("log compression failed");
			if (withContext)
				GL::finish();
			benchmark::DoNotOptimize(result.get());
		}
		setCounters(state);
	}

	void BM_EnvelopeDetectionGl(benchmark::State& state) { envelopeDetection(state, true); }
	void BM_EnvelopeDetectionCpu(benchmark::State& state) { envelopeDetection(state, false); }
	void BM_LogCompressionGl(benchmark::State& state) { logCompression(state, true); }
	void BM_LogCompressionCpu(benchmark::State& state) { logCompression(state, false); }
}

BENCHMARK(BM_EnvelopeDetectionGl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnvelopeDetectionCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogCompressionGl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogCompressionCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
