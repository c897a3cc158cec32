// Throughput of the channel-data FIR filter: a 51-tap band-pass along fast time of
// 128 channels x 4096 samples x 64 events, float and int16 RF channel data already on the device.
//
// "samples" counts input samples filtered per second of real time (each iteration also
// allocates its output image, as the filter algorithm does); the CPU column is the CPU time of
// all threads.
#include "processing/Signal.h"
#include "processing/gpu/ConvolutionFilter1D.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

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

	template <class T>
	void BM_FilterChannelData(benchmark::State& state)
	{
		const TypedImage<float> taps = Signal::createFirFilter(Signal::FilterType::Bandpass, kSamplingFrequency,
		                                                       1.25e6f, 8.75e6f, kTaps, 0);
		const GPU::ConvolutionFilter1D filter(taps);
		const auto data = channelData<T>();

		for (auto _ : state)
		{
			auto filtered = filter.apply(*data, kFastTimeAxis);
			if (!filtered)
			{
				state.SkipWithError("filtering failed");
				break;
			}
			cudaDeviceSynchronize();
			benchmark::DoNotOptimize(filtered);
		}
		const double samples = double(kChannels) * kSamples * kEvents;
		state.counters["samples"] = benchmark::Counter(samples * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	BENCHMARK_TEMPLATE(BM_FilterChannelData, float)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
	BENCHMARK_TEMPLATE(BM_FilterChannelData, std::int16_t)
	    ->Unit(benchmark::kMillisecond)
	    ->MeasureProcessCPUTime()
	    ->UseRealTime();
}

BENCHMARK_MAIN();
