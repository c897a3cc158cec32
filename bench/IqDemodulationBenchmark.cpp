// Throughput of the IQ demodulator: 128 channels x 4096 samples x 64 events of RF channel data
// (int16 or float), mixed at 5 MHz, low-pass filtered with 101 taps and decimated by 4 along fast
// time, as the IQ demodulation algorithm does it.
//
// "inputSamples" counts RF samples consumed per second of real time; each output sample sums 101
// products, so the multiply-adds per second are about 101 / 4 * 2 times that. The carrier and the
// taps are uploaded before the loop (as between frames of one acquisition); the CPU column is the
// CPU time of all threads. BM_IqDemodulateHandWrittenLoop demodulates the same data with a plain
// OpenMP loop (channels in the vectorised inner loop, the same products and fused multiply-adds)
// as the yardstick; both run on 1 and on 8 threads.
#include "processing/Signal.h"
#include "processing/gpu/IqDemodulation.h"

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
		omp_set_num_threads(int(state.range(1)));
		const auto data = channelData(pixelType);
		const GPU::IqDemodulation demodulation;
		// Saturated samples counted as the algorithm counts them: by the kernel as it stores.
		const auto demodulate = [&] {
			GPU::SaturationCounter saturated;
			auto image = demodulation.demodulate(*data, kSamplingFrequency, kDemodulationFrequency, kDecimation,
			                                     kFastTimeAxis, 1.0, kTaps, &saturated);
			benchmark::DoNotOptimize(saturated.read());
			return image;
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

	template <class T>
	void demodulateRows(const T* in, T* out, const std::vector<float>& taps, const std::vector<float>& cosines,
	                    const std::vector<float>& sines)
	{
		const int half = kTaps / 2;
		const int outputs = (kSamples + kDecimation - 1) / kDecimation;
#pragma omp parallel for collapse(2) schedule(static)
		for (int z = 0; z < kEvents; ++z)
			for (int o = 0; o < outputs; ++o)
			{
				float is[kChannels] = {}, qs[kChannels] = {};
				const int start = o * kDecimation;
				const int first = std::max(-half, -start), end = std::min(kTaps - half, kSamples - start);
				for (int k = first; k < end; ++k)
				{
					const T* row = in + (std::size_t(z) * kSamples + std::size_t(start + k)) * kChannels;
					const float tap = taps[std::size_t(k + half)];
					const float c = cosines[std::size_t(start + k)], s = sines[std::size_t(start + k)];
#pragma omp simd
					for (int x = 0; x < kChannels; ++x)
					{
						is[x] = std::fma(c * float(row[x]), tap, is[x]);
						qs[x] = std::fma(s * float(row[x]), tap, qs[x]);
					}
				}
				T* to = out + (std::size_t(z) * outputs + std::size_t(o)) * kChannels * 2;
				for (int x = 0; x < kChannels; ++x)
				{
					if constexpr (std::is_same_v<T, float>)
					{
						to[2 * x] = is[x];
						to[2 * x + 1] = qs[x];
					}
					else
					{
						to[2 * x] = T(std::clamp(std::round(is[x]), -32768.0f, 32767.0f));
						to[2 * x + 1] = T(std::clamp(std::round(qs[x]), -32768.0f, 32767.0f));
					}
				}
			}
	}

	/// The yardstick: mixing, low-pass and decimation as a plain OpenMP loop over output rows with
	/// the channels of a row in the vectorised inner loop, into an output allocated per iteration.
	void BM_IqDemodulateHandWrittenLoop(benchmark::State& state)
	{
		const int pixelType = int(state.range(0));
		omp_set_num_threads(int(state.range(1)));
		const auto data = channelData(pixelType);
		const TypedImage<float> tapImage = Signal::createFirFilter(Signal::FilterType::Lowpass, float(kSamplingFrequency),
		                                                           0.0f, float(kDemodulationFrequency), kTaps, 0);
		const std::vector<float> taps(tapImage.pointer(), tapImage.pointer() + kTaps);
		std::vector<float> cosines(kSamples), sines(kSamples);
		for (int i = 0; i < kSamples; ++i)
		{
			const double phase = 2 * M_PI * kDemodulationFrequency * i / kSamplingFrequency;
			cosines[std::size_t(i)] = float(2 * std::cos(phase));
			sines[std::size_t(i)] = float(-2 * std::sin(phase));
		}
		const std::size_t outputSamples = std::size_t(kChannels) * ((kSamples + kDecimation - 1) / kDecimation) * kEvents * 2;
		for (auto _ : state)
		{
			if (pixelType == PixelType::Int16)
			{
				std::vector<std::int16_t> out(outputSamples);
				demodulateRows(static_cast<const std::int16_t*>(data->mem().data()), out.data(), taps, cosines, sines);
				benchmark::DoNotOptimize(out.data());
			}
			else
			{
				std::vector<float> out(outputSamples);
				demodulateRows(static_cast<const float*>(data->mem().data()), out.data(), taps, cosines, sines);
				benchmark::DoNotOptimize(out.data());
			}
		}
		const double samples = double(kChannels) * kSamples * kEvents;
		state.counters["inputSamples"] = benchmark::Counter(samples * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void pixelTypesOnOneAndEightThreads(benchmark::internal::Benchmark* b)
	{
		b->ArgNames({"pixelType", "threads"})
		    ->ArgsProduct({{PixelType::Int16, PixelType::Float}, {1, 8}})
		    ->Unit(benchmark::kMillisecond)
		    ->MeasureProcessCPUTime()
		    ->UseRealTime();
	}

	BENCHMARK(BM_IqDemodulate)->Apply(pixelTypesOnOneAndEightThreads);
	BENCHMARK(BM_IqDemodulateHandWrittenLoop)->Apply(pixelTypesOnOneAndEightThreads);
}

BENCHMARK_MAIN();
