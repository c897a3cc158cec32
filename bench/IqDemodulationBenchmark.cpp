// Throughput of the IQ demodulator: 128 channels x 4096 samples x 64 events of RF channel data
// (int16 or float), mixed at 5 MHz, low-pass filtered with 101 taps and decimated by 4 along fast
// time, as the IQ demodulation algorithm does it.
//
// "inputSamples" counts RF samples consumed per second of real time; each output sample sums 101
// products, so the multiply-adds per second are about 101 / 4 * 2 times that. The carrier and the
// taps are uploaded before the loop (as between frames of one acquisition); the CPU column is the
// CPU time of all threads.
#include "processing/gpu/IqDemodulation.h"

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
	constexpr double kSamplingFrequency = 40e6;     // Hz
	constexpr double kDemodulationFrequency = 5e6;  // Hz
	constexpr int kDecimation = 4;
	constexpr int kTaps = 101;
	constexpr int kFastTimeAxis = 1;

	/// Random RF data [channels][samples][events], uploaded like a stream's frames.
	std::shared_ptr<SharedImage> channelData(int pixelType)
	{
		auto image = MemImage::create(ImageDescriptor(pixelType, kChannels, kSamples, kEvents, 1));
		std::mt19937 generator(1);
		std::uniform_real_distribution<float> value(-1000, 1000);
		const std::size_t count = image->descriptor().pixelCount();
		for (std::size_t i = 0; i < count; ++i)
		{
			if (pixelType == PixelType::Int16)
				static_cast<std::int16_t*>(image->data())[i] = std::int16_t(value(generator));
			else
				static_cast<float*>(image->data())[i] = value(generator);
		}
		auto shared = std::make_shared<SharedImage>(image->clone());
		shared->addRepresentation(CUDA::DeviceBufferImage::convertFromMem(*image));
		return shared;
	}

	void BM_IqDemodulate(benchmark::State& state)
	{
		const int pixelType = int(state.range(0));
		const auto data = channelData(pixelType);
		const GPU::IqDemodulation demodulation;
		const auto demodulate = [&] {
			return demodulation.demodulate(*data, kSamplingFrequency, kDemodulationFrequency, kDecimation, kFastTimeAxis,
			                               1.0, kTaps);
		};
		if (!demodulate())
		{
			state.SkipWithError("IQ demodulation failed");
			return;
		}
		cudaDeviceSynchronize();

		for (auto _ : state)
		{
			auto image = demodulate();
			if (!image)
			{
				state.SkipWithError("IQ demodulation failed");
				break;
			}
			cudaDeviceSynchronize();
			benchmark::DoNotOptimize(image);
		}
		const double samples = double(kChannels) * kSamples * kEvents;
		state.counters["inputSamples"] = benchmark::Counter(samples * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	BENCHMARK(BM_IqDemodulate)
	    ->ArgName("pixelType")
	    ->Arg(PixelType::Int16)
	    ->Arg(PixelType::Float)
	    ->Unit(benchmark::kMillisecond)
	    ->MeasureProcessCPUTime()
	    ->UseRealTime();
}

BENCHMARK_MAIN();
