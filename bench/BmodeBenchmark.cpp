// Envelope detection (mixing, 101-tap low-pass filter, decimation, log compression into 8 bits) of
// float RF against a hand-written OpenMP loop that does the same arithmetic on the same data, and
// log compression alone of an IQ image.
//
// BM_EnvelopeDetection arguments: the RF extents (width, height, slices), the decimation factor,
// whether the calling thread has a GL context (llvmpipe here), and the path: 0 chosen as the
// plug-in chooses it (the CPU forms on a software renderer or without a context), 1 the GL programs
// forced (QUORVANE_BMODE_PATH=gl: the path a GPU takes; without a context the filter then runs in a
// temporary one). BM_EnvelopeHandWrittenLoop: per output row, mix with the carrier, filter with the
// 101 taps, keep every d-th row, magnitude, 20 log10, clamp, 8 bits, all in one OpenMP loop. Wall
// time is the "Time" column (UseRealTime), the CPU time of all threads the "CPU" column.
#include "bmode/BmodePath.h"
#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "processing/Signal.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace
{
	using namespace Velquari;
	using namespace Velquari::US;

	constexpr double kSamplingFrequency = 100.0;    // MHz, the algorithm's default
	constexpr double kDemodulationFrequency = 3.5;  // MHz
	constexpr int kTaps = 101;
	constexpr double kDynamicRange = 50.0;

	/// RF echoes: a 3.5 MHz carrier sampled at 100 MHz under random amplitudes.
	std::shared_ptr<SharedImage> rfImage(int width, int height, int slices, int channels)
	{
		auto mem = MemImage::create(ImageDescriptor(PixelType::Float, width, height, slices, channels));
		auto* values = static_cast<float*>(mem->data());
		std::mt19937 generator(3);
		std::normal_distribution<float> amplitude(0.0f, 1.0f);
		const std::size_t count = mem->descriptor().pixelCount() * std::size_t(channels);
		for (std::size_t i = 0; i < count; ++i)
		{
			const std::size_t row = (i / std::size_t(width * channels)) % std::size_t(height);
			values[i] = amplitude(generator) * float(std::cos(2.0 * 3.14159265358979 * 0.035 * double(row)));
		}
		return std::make_shared<SharedImage>(std::move(mem));
	}

	void setCounters(benchmark::State& state, std::int64_t pixels)
	{
		state.SetItemsProcessed(state.iterations() * pixels);
	}

	/// Sets the path variable for one benchmark and restores "auto" after it.
	struct ForcedPath
	{
		explicit ForcedPath(bool gl) { setenv(BmodePath::kEnvironmentVariable, gl ? "gl" : "auto", 1); }
		~ForcedPath() { setenv(BmodePath::kEnvironmentVariable, "auto", 1); }
	};

	void BM_EnvelopeDetection(benchmark::State& state)
	{
		const int width = int(state.range(0)), height = int(state.range(1)), slices = int(state.range(2));
		const ForcedPath path(state.range(5) != 0);
		std::unique_ptr<GL::ScopedContext> context;
		if (state.range(4) != 0)
			context = std::make_unique<GL::ScopedContext>();
		const auto rf = rfImage(width, height, slices, 1);
		EnvelopeDetectionAlgorithm algorithm(nullptr);
		Properties p;
		p.setParam("decimationFactor", int(state.range(3)));
		algorithm.configure(&p);
		// The first call builds the taps, the carrier and the programs: not timed.
		if (!algorithm.processImage(rf, DataComponentList()).first)
		{
			state.SkipWithError("envelope detection failed");
			return;
		}
		for (auto _ : state)
		{
			const auto result = algorithm.processImage(rf, DataComponentList()).first;
			if (!result)
				state.SkipWithError("envelope detection failed");
			// GL work still queued belongs to this iteration.
			if (context && state.range(5) != 0)
				GL::finish();
			benchmark::DoNotOptimize(result.get());
		}
		setCounters(state, std::int64_t(width) * height * slices);
	}

	/// The yardstick: one pass per output row, the carrier and the taps computed once.
	void BM_EnvelopeHandWrittenLoop(benchmark::State& state)
	{
		const int width = int(state.range(0)), height = int(state.range(1)), slices = int(state.range(2));
		const int decimation = int(state.range(3));
		const auto rf = rfImage(width, height, slices, 1);
		const float* samples = static_cast<const float*>(rf->mem().data());
		const TypedImage<float> tapImage = US::Signal::createFirFilter(US::Signal::FilterType::Lowpass, float(kSamplingFrequency),
		                                                           0.0f, float(kDemodulationFrequency), kTaps, 1);
		const std::vector<float> taps(tapImage.pointer(), tapImage.pointer() + kTaps);
		std::vector<float> cosines(static_cast<std::size_t>(height)), sines(static_cast<std::size_t>(height));
		for (int y = 0; y < height; ++y)
		{
			const double phase = 2 * M_PI * kDemodulationFrequency * y / kSamplingFrequency;
			cosines[std::size_t(y)] = float(2 * std::cos(phase));
			sines[std::size_t(y)] = float(-2 * std::sin(phase));
		}
		const int rows = (height - 1) / decimation + 1;
		const int half = kTaps / 2;
		for (auto _ : state)
		{
			std::vector<std::uint8_t> out(std::size_t(width) * std::size_t(rows) * std::size_t(slices));
#pragma omp parallel
			{
				std::vector<float> is(static_cast<std::size_t>(width)), qs(static_cast<std::size_t>(width));
#pragma omp for collapse(2) schedule(static)
				for (int z = 0; z < slices; ++z)
					for (int o = 0; o < rows; ++o)
					{
						const int row = o * decimation;
						std::fill(is.begin(), is.end(), 0.0f);
						std::fill(qs.begin(), qs.end(), 0.0f);
						const int first = std::max(-half, -row), last = std::min(kTaps - half, height - row);
						for (int k = first; k < last; ++k)
						{
							const int y = row + k;
							const float* in = samples + (std::size_t(z) * std::size_t(height) + std::size_t(y)) * std::size_t(width);
							const float tap = taps[std::size_t(k + half)];
							const float c = cosines[std::size_t(y)], s = sines[std::size_t(y)];
#pragma omp simd
							for (int x = 0; x < width; ++x)
							{
								is[std::size_t(x)] += tap * (in[x] * c);
								qs[std::size_t(x)] += tap * (in[x] * s);
							}
						}
						std::uint8_t* to = out.data() + (std::size_t(z) * std::size_t(rows) + std::size_t(o)) * std::size_t(width);
						for (int x = 0; x < width; ++x)
						{
							const float m = std::sqrt(is[std::size_t(x)] * is[std::size_t(x)] + qs[std::size_t(x)] * qs[std::size_t(x)]);
							const float db = std::clamp(20.0f * std::log10(std::max(m, 1.1754944e-37f)), -float(kDynamicRange), 0.0f);
							to[x] = std::uint8_t(std::lround((db + float(kDynamicRange)) * float(255.0 / kDynamicRange)));
						}
					}
			}
			benchmark::DoNotOptimize(out.data());
		}
		setCounters(state, std::int64_t(width) * height * slices);
	}

	void logCompression(benchmark::State& state, bool withContext)
	{
		std::unique_ptr<GL::ScopedContext> context;
		if (withContext)
			context = std::make_unique<GL::ScopedContext>();
		const auto iq = rfImage(512, 512, 16, 2);
		for (auto _ : state)
		{
			const auto result = LogCompressionAlgorithm::logCompression(*iq, {});
			if (!result)
				state.SkipWithError("log compression failed");
			if (withContext)
				GL::finish();
			benchmark::DoNotOptimize(result.get());
		}
		setCounters(state, 512 * 512 * 16);
	}

	void BM_LogCompressionGl(benchmark::State& state) { logCompression(state, true); }
	void BM_LogCompressionCpu(benchmark::State& state) { logCompression(state, false); }

	void shapesAndDecimations(benchmark::internal::Benchmark* b, bool withPaths)
	{
		b->ArgNames({"w", "h", "s", "d", "context", "forcedGl"});
		for (const auto& shape : {std::vector<std::int64_t>{256, 1024, 1}, {512, 2048, 1}, {512, 512, 16}})
			for (const std::int64_t decimation : {1, 4})
				for (const std::int64_t context : {0, 1})
					for (const std::int64_t forced : {0, 1})
					{
						if (!withPaths && (context || forced))
							continue;
						b->Args({shape[0], shape[1], shape[2], decimation, context, forced});
					}
		b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
	}
}

BENCHMARK(BM_EnvelopeDetection)->Apply([](benchmark::internal::Benchmark* b) { shapesAndDecimations(b, true); });
BENCHMARK(BM_EnvelopeHandWrittenLoop)->Apply([](benchmark::internal::Benchmark* b) { shapesAndDecimations(b, false); });
BENCHMARK(BM_LogCompressionGl)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LogCompressionCpu)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
