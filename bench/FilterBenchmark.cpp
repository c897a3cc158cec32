// Throughput of the channel-data FIR filter: a 51-tap band-pass along fast time of
// 128 channels x 4096 samples x 64 events, float and int16 RF channel data already on the device.
//
// "samples" counts input samples filtered per second of real time (each iteration also
// allocates its output image, as the filter algorithm does); the CPU column is the CPU time of
// all threads. BM_FilterHandWrittenLoop filters the same data with a plain OpenMP loop (channels
// in the vectorised inner loop, the same fused multiply-adds) as the yardstick; both run on 1 and
// on 8 threads.
#include "processing/Signal.h"
#include "processing/gpu/ConvolutionFilter1D.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace
{
	using namespace Velquari;
	using namespace Velquari::US;

	constexpr int kChannels = 128;
	constexpr int kSamples = 4096;
	constexpr int kEvents = 64;
	constexpr int kTaps = 51;
	constexpr float kSamplingFrequency = 20e6f;  // Hz
	/// Fast time lies on y in the default channel-data layout.
	constexpr int kFastTimeAxis = 1;

	/// Random RF data [channels][samples][events] of element type T, uploaded like a stream's frames.
	template <class T>
	std::shared_ptr<SharedImage> channelData()
	{
		auto image = std::make_unique<TypedImage<T>>(
		    ImageDescriptor(pixelTypeOf<T>(), kChannels, kSamples, kEvents, 1));
		std::mt19937 generator(1);
		std::uniform_int_distribution<int> value(-2000, 2000);
		for (std::size_t i = 0; i < image->size(); ++i)
			image->pointer()[i] = T(value(generator));
		auto shared = std::make_shared<SharedImage>(image->clone());
		shared->addRepresentation(CUDA::DeviceBufferImage::convertFromMem(*image));
		return shared;
	}

	TypedImage<float> bandPass()
	{
		return Signal::createFirFilter(Signal::FilterType::Bandpass, kSamplingFrequency, 1.25e6f, 8.75e6f, kTaps, 0);
	}

	void setCounters(benchmark::State& state)
	{
		const double samples = double(kChannels) * kSamples * kEvents;
		state.counters["samples"] = benchmark::Counter(samples * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	template <class T>
	void BM_FilterChannelData(benchmark::State& state)
	{
		omp_set_num_threads(int(state.range(0)));
		const GPU::ConvolutionFilter1D filter(bandPass());
		const auto data = channelData<T>();

		for (auto _ : state)
		{
			// Saturated samples counted as the algorithm counts them: by the filter as it stores.
			GPU::SaturationCounter saturated;
			auto filtered = filter.apply(*data, kFastTimeAxis, &saturated);
			if (!filtered)
			{
				state.SkipWithError("filtering failed");
				break;
			}
			benchmark::DoNotOptimize(saturated.read());
			benchmark::DoNotOptimize(filtered);
		}
		setCounters(state);
	}

	template <class T>
	T stored(float sum)
	{
		if constexpr (std::is_same_v<T, float>)
			return sum;
		else
			return T(std::clamp(std::round(sum), -32768.0f, 32767.0f));
	}

	/// The yardstick: the filter as a plain OpenMP loop over rows with the channels of a row in
	/// the vectorised inner loop, into an output allocated per iteration like the filter's.
	template <class T>
	void BM_FilterHandWrittenLoop(benchmark::State& state)
	{
		omp_set_num_threads(int(state.range(0)));
		const TypedImage<float> tapImage = bandPass();
		const std::vector<float> taps(tapImage.pointer(), tapImage.pointer() + kTaps);
		const auto data = channelData<T>();
		const T* in = static_cast<const T*>(data->mem().data());
		const int half = kTaps / 2;

		for (auto _ : state)
		{
			std::vector<T> out(std::size_t(kChannels) * kSamples * kEvents);
#pragma omp parallel for collapse(2) schedule(static)
			for (int z = 0; z < kEvents; ++z)
				for (int y = 0; y < kSamples; ++y)
				{
					float sums[kChannels] = {};
					const int first = std::max(-half, -y), end = std::min(kTaps - half, kSamples - y);
					for (int k = first; k < end; ++k)
					{
						const T* row = in + (std::size_t(z) * kSamples + std::size_t(y + k)) * kChannels;
						const float tap = taps[std::size_t(k + half)];
#pragma omp simd
						for (int x = 0; x < kChannels; ++x)
							sums[x] = std::fma(float(row[x]), tap, sums[x]);
					}
					T* to = out.data() + (std::size_t(z) * kSamples + std::size_t(y)) * kChannels;
					for (int x = 0; x < kChannels; ++x)
						to[x] = stored<T>(sums[x]);
				}
			benchmark::DoNotOptimize(out.data());
		}
		setCounters(state);
	}

	void onOneAndEightThreads(benchmark::internal::Benchmark* b)
	{
		b->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
	}

	BENCHMARK_TEMPLATE(BM_FilterChannelData, float)->Apply(onOneAndEightThreads);
	BENCHMARK_TEMPLATE(BM_FilterHandWrittenLoop, float)->Apply(onOneAndEightThreads);
	BENCHMARK_TEMPLATE(BM_FilterChannelData, std::int16_t)->Apply(onOneAndEightThreads);
	BENCHMARK_TEMPLATE(BM_FilterHandWrittenLoop, std::int16_t)->Apply(onOneAndEightThreads);
}

BENCHMARK_MAIN();
