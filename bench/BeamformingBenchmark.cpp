// Throughput of the delay-and-sum beamformer: plane waves on a linear array of 128 elements,
// 256 x 256 pixels, 1, 11 or 75 events compounded coherently, float RF channel data, on 1 or 8
// OpenMP threads; through GPU::Beamforming with a map of one slice, and through the beamforming
// algorithm with the acquisition's polygon regions (a map slice per event, made on OpenGL once).
//
// "contributions" counts pixels x channels x events per second, every channel of every event
// whether or not it lies in the pixel's receive aperture; "apertureContributions" counts only
// the elements actually summed (the F-number limits the aperture near the probe);
// "perApertureContributionAndCore" is the real time times the threads per summed element. Rates
// are per second of real time; the CPU column is the CPU time of all threads.
#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "processing/BeamformingAlgorithm.h"
#include "processing/SamplingPositionMap.h"
#include "processing/gpu/Beamforming.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometryLinear.h>

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <fstream>
#include <memory>
#include <sstream>
#include <random>
#include <stdexcept>

namespace
{
	using namespace Velquari;
	using namespace Velquari::US;

	constexpr int kElements = 128;
	constexpr double kPitch = 0.3;  // mm
	constexpr int kWidth = 256;
	constexpr int kHeight = 256;
	constexpr double kDepth = 40;  // mm

	FrameAcquisition planeWaves(int events)
	{
		FrameParameters p;
		p.eventType = EventType::PlaneWave;
		p.endDepth = kDepth;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = kElements;
		p.maxReceiveAperture = kElements;
		p.receiveSamplingFrequency = 20e6;
		p.planeWave.planeAngleRange = events > 1 ? 0.35 : 0;
		p.planeWave.numberApertures = 1;
		p.planeWave.numberEventsPerAperture = events;
		return FrameAcquisition(Transducer::createLinear(kElements, kPitch), p);
	}

	int sampleCount(const FrameAcquisition& acquisition)
	{
		double samples = 0;
		for (const PulseEchoEvent& e : acquisition.events())
			samples = std::max(samples, (e.receive.endTime - e.receive.startTime) * e.receive.samplingFrequency + 1);
		return int(samples) + 1;
	}

	/// Float RF data [channels][samples][events], uploaded like a stream's frames.
	std::shared_ptr<SharedImage> channelData(const FrameAcquisition& acquisition)
	{
		const int events = int(acquisition.events().size());
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, kElements, sampleCount(acquisition), events, 1));
		auto& typed = static_cast<TypedImage<float>&>(*image);
		std::mt19937 generator(1);
		std::uniform_real_distribution<float> value(-1, 1);
		for (std::size_t i = 0; i < typed.size(); ++i)
			typed.pointer()[i] = value(generator);
		auto shared = std::make_shared<SharedImage>(image->clone());
		shared->addRepresentation(CUDA::DeviceBufferImage::convertFromMem(*image));
		return shared;
	}

	/// Pixel positions on a grid below the array, from 2 mm to the frame depth.
	std::shared_ptr<SharedImage> samplingMap()
	{
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, kWidth, kHeight, 1, 2));
		auto& map = static_cast<TypedImage<float>&>(*image);
		const double halfWidth = kPitch * (kElements - 1) / 2;
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
			{
				map.at(x, y, 0, 0) = float(-halfWidth + 2 * halfWidth * x / (kWidth - 1));
				map.at(x, y, 0, 1) = float(2 + (kDepth - 2) * y / (kHeight - 1));
			}
		auto shared = std::make_shared<SharedImage>(image->clone());
		shared->addRepresentation(CUDA::DeviceBufferImage::convertFromMem(*image));
		return shared;
	}

	std::unique_ptr<FrameGeometry> outputGeometry()
	{
		auto geometry = std::make_unique<FrameGeometryLinear>(kPitch * (kElements - 1), kDepth);
		geometry->setImgDescPrescan(ImageDescriptor(PixelType::Float, kWidth, kHeight, 1, 1));
		return geometry;
	}

	/// Receive-aperture elements summed over every pixel and event.
	double apertureElements(const GPU::Beamforming& beamforming, const SharedImage& data, const FrameGeometry& geometry,
	                        const SharedImage& map, double fNumber)
	{
		const auto sizes = beamforming.beamform(data, ChannelDataLayout(), geometry, map, fNumber, 1,
		                                        BeamformerType::DebugApertureSize, true);
		if (!sizes)
			throw std::runtime_error("beamforming the aperture sizes failed");
		const auto& typed = static_cast<const TypedImage<float>&>(sizes->mem());
		double sum = 0;
		for (std::size_t i = 0; i < typed.size(); ++i)
			sum += typed.pointer()[i];
		return sum;
	}

	/// The plug-in's shaders, read from the source tree while the object lives.
	class SourceTreeShaders : public Resource::Repository
	{
	public:
		SourceTreeShaders() { Resource::addRepository(this); }
		~SourceTreeShaders() override { Resource::removeRepository(this); }
		SourceTreeShaders(const SourceTreeShaders&) = delete;
		SourceTreeShaders& operator=(const SourceTreeShaders&) = delete;

		std::string name() const override { return "VelquariQuorvanePlugin"; }
		bool contains(const std::string_view& name) const override { return bool(read(name)); }
		std::optional<ByteBuffer> get(const std::string_view& name) override
		{
			const auto text = read(name);
			if (!text)
				return std::nullopt;
			return ByteBuffer(text->begin(), text->end());
		}

	private:
		static std::optional<std::string> read(std::string_view name)
		{
			std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/VelquariQuorvanePlugin/" + std::string(name),
			                 std::ios::binary);
			if (!in)
				return std::nullopt;
			std::ostringstream text;
			text << in.rdbuf();
			return text.str();
		}
	};

	/// CPU time of the process, s.
	double processCpuSeconds()
	{
		timespec t{};
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
		return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
	}

	void setCounters(benchmark::State& state, int events, double apertureContributions, int threads, double cpuSeconds)
	{
		// CPU time of all threads per summed element: what one core spends on it, also on a machine
		// whose other load leaves the threads less than a core each.
		state.counters["cpuNsPerApertureContribution"] =
		    1e9 * cpuSeconds / (apertureContributions * double(std::max<benchmark::IterationCount>(state.iterations(), 1)));
		const double contributions = double(kWidth) * kHeight * kElements * events;
		state.counters["contributions"] =
		    benchmark::Counter(contributions, benchmark::Counter::kIsIterationInvariantRate);
		state.counters["apertureContributions"] =
		    benchmark::Counter(apertureContributions, benchmark::Counter::kIsIterationInvariantRate);
		state.counters["perApertureContributionAndCore"] = benchmark::Counter(
		    apertureContributions / threads,
		    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	}

	void BM_BeamformPlaneWavesCompounded(benchmark::State& state)
	{
		const int events = int(state.range(0));
		const double fNumber = double(state.range(1)) / 10;
		const BeamformerType type = BeamformerType(state.range(2));
		const int threads = int(state.range(3));
		omp_set_num_threads(threads);
		const FrameAcquisition acquisition = planeWaves(events);
		const GPU::Beamforming beamforming(acquisition);
		const auto data = channelData(acquisition);
		const auto map = samplingMap();
		const auto geometry = outputGeometry();

		const double cpuStart = processCpuSeconds();
		for (auto _ : state)
		{
			// Saturated samples counted as the algorithm counts them: by the kernel as it stores.
			GPU::SaturationCounter saturated;
			auto image =
			    beamforming.beamform(*data, ChannelDataLayout(), *geometry, *map, fNumber, 1, type, true, &saturated);
			if (!image)
			{
				state.SkipWithError("beamforming failed");
				break;
			}
			benchmark::DoNotOptimize(saturated.read());
			benchmark::DoNotOptimize(image);
		}
		const double cpuSeconds = processCpuSeconds() - cpuStart;
		setCounters(state, events, apertureElements(beamforming, *data, *geometry, *map, fNumber), threads, cpuSeconds);
	}

	// Arguments: events, F-number x 10, beamformer type (0 unweighted, 1 Hamming), threads.
	BENCHMARK(BM_BeamformPlaneWavesCompounded)
	    ->ArgNames({"events", "fNumberX10", "type", "threads"})
	    ->ArgsProduct({{1, 11, 75}, {10}, {0}, {1, 8}})
	    ->Args({11, 3, 0, 8})
	    ->Args({11, 10, 1, 8})
	    ->Unit(benchmark::kMillisecond)
	    ->MeasureProcessCPUTime()
	    ->UseRealTime();

	/// The summed aperture sizes of a beamformed image of the aperture-size type (pixels without
	/// one are NaN): the elements summed over all its pixels and events.
	double sumOfSizes(SharedImage& sizes)
	{
		const auto& typed = static_cast<const TypedImage<float>&>(sizes.mem());
		double sum = 0;
		for (std::size_t i = 0; i < typed.size(); ++i)
			if (!std::isnan(typed.pointer()[i]))
				sum += typed.pointer()[i];
		return sum;
	}

	/// The beamforming algorithm on a set of one image of channel data with its acquisition, whose
	/// plane-wave regions are a polygon per event.
	struct AlgorithmRun
	{
		explicit AlgorithmRun(int events)
		    : acquisition(planeWaves(events)), data(channelData(acquisition)), algorithm(nullptr)
		{
			components.add(acquisition.cloneDerived());
			components.add(ChannelDataLayout().cloneDerived());
			algorithm.outputSize = Eigen::Vector2i(kWidth, kHeight);
			algorithm.coherentCompounding = true;
			algorithm.fNumber = 1.0;
		}
		SequentialImageProcessor::Result run(BeamformerType type)
		{
			algorithm.beamformerType = type;
			return algorithm.processImage(data, components);
		}

		FrameAcquisition acquisition;
		std::shared_ptr<SharedImage> data;
		DataComponentList components;
		BeamformingAlgorithm algorithm;
	};

	void BM_BeamformAlgorithmPerEventMap(benchmark::State& state)
	{
		const int events = int(state.range(0));
		const int threads = int(state.range(1));
		omp_set_num_threads(threads);
		SourceTreeShaders shaders;
		const GL::ScopedContext context;
		AlgorithmRun run(events);
		// The sizes of the summed apertures; also builds the map, which later images reuse.
		const auto sizes = run.run(BeamformerType::DebugApertureSize).first;
		if (!sizes || !run.algorithm.cachedSamplingPositionMap() ||
		    run.algorithm.cachedSamplingPositionMap()->image()->descriptor().slices != events)
		{
			state.SkipWithError("no per-event map");
			return;
		}
		const double apertureContributions = sumOfSizes(*sizes);

		const double cpuStart = processCpuSeconds();
		for (auto _ : state)
		{
			auto image = run.run(BeamformerType::UnweightedDas).first;
			if (!image)
			{
				state.SkipWithError("beamforming failed");
				break;
			}
			cudaDeviceSynchronize();
			benchmark::DoNotOptimize(image);
		}
		setCounters(state, events, apertureContributions, threads, processCpuSeconds() - cpuStart);
	}

	/// The algorithm's per-event polygon map against one slice holding each pixel's position (the
	/// first slice that has one), both through GPU::Beamforming: the cost of a map slice per event
	/// for the same pixels. Arguments: events, threads, one slice (1) or a slice per event (0).
	void BM_BeamformPolygonMapSlices(benchmark::State& state)
	{
		const int events = int(state.range(0));
		const int threads = int(state.range(1));
		const bool oneSlice = state.range(2) != 0;
		omp_set_num_threads(threads);
		SourceTreeShaders shaders;
		std::optional<SamplingPositionMap> map;
		AlgorithmRun run(events);
		{
			const GL::ScopedContext context;
			run.run(BeamformerType::UnweightedDas);
			map = run.algorithm.cachedSamplingPositionMap();
		}
		const auto beamformer = run.algorithm.cachedBeamformer();
		if (!map || !beamformer)
		{
			state.SkipWithError("no per-event map");
			return;
		}
		std::shared_ptr<SharedImage> positions = map->image();
		if (oneSlice)
		{
			const auto& slices = static_cast<const TypedImage<float>&>(positions->mem());
			const ImageDescriptor& d = slices.descriptor();
			auto merged = MemImage::create(ImageDescriptor(PixelType::Float, d.width, d.height, 1, 2));
			auto& to = static_cast<TypedImage<float>&>(*merged);
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					to.at(x, y, 0, 0) = to.at(x, y, 0, 1) = std::numeric_limits<float>::quiet_NaN();
					for (int z = 0; z < d.slices; ++z)
						if (!std::isnan(slices.at(x, y, z, 0)))
						{
							to.at(x, y, 0, 0) = slices.at(x, y, z, 0);
							to.at(x, y, 0, 1) = slices.at(x, y, z, 1);
							break;
						}
				}
			positions = std::make_shared<SharedImage>(std::move(merged));
		}
		const FrameGeometry& geometry = *map->geometry();
		const auto beamform = [&](BeamformerType type) {
			return beamformer->beamform(*run.data, ChannelDataLayout(), geometry, *positions, 1.0, 1, type, true);
		};
		const auto sizes = beamform(BeamformerType::DebugApertureSize);
		const double apertureContributions = sizes ? sumOfSizes(*sizes) : 0.0;

		const double cpuStart = processCpuSeconds();
		for (auto _ : state)
		{
			auto image = beamform(BeamformerType::UnweightedDas);
			if (!image)
			{
				state.SkipWithError("beamforming failed");
				break;
			}
			benchmark::DoNotOptimize(image);
		}
		setCounters(state, events, apertureContributions, threads, processCpuSeconds() - cpuStart);
	}

	BENCHMARK(BM_BeamformPolygonMapSlices)
	    ->ArgNames({"events", "threads", "oneSlice"})
	    ->ArgsProduct({{11, 75}, {1, 8}, {0, 1}})
	    ->Unit(benchmark::kMillisecond)
	    ->MeasureProcessCPUTime()
	    ->UseRealTime();

	BENCHMARK(BM_BeamformAlgorithmPerEventMap)
	    ->ArgNames({"events", "threads"})
	    ->ArgsProduct({{1, 11, 75}, {1, 8}})
	    ->Unit(benchmark::kMillisecond)
	    ->MeasureProcessCPUTime()
	    ->UseRealTime();
}

BENCHMARK_MAIN();
