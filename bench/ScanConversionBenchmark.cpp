// Throughput of the GL host pieces of the B-mode chain on llvmpipe:
// - the forward scan-conversion shader: 512 x 512 pre-scan frames (float dB or int16) into a
//   sector geometry at the pre-scan depth spacing; "pixels" counts scan-converted output pixels
//   per second, "frames" whole frames;
// - the whole algorithm (ScanConversionUltrafastImaging::compute) on sweeps of 16 pre-scan frames
//   of 512 x 512 (8-bit B-mode or float dB) from host memory: upload, render and output set, not
//   read back; "pixels" counts pre-scan input pixels per second, "outputPixels" scan-converted ones;
// - the GL convolution filter: 101 taps along y over 512 x 512 x 2-channel float images;
//   "samples" counts filtered input samples (per channel) per second.
// Each iteration renders and then waits for the GL work to finish (glFinish).
#include "bmode/ScanConversionGeometry.h"
#include "bmode/ScanConversionShader.h"
#include "bmode/ScanConversionUltrafastImaging.h"

#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/GlConvolutionFilter.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/ImageProgram.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FrameGeometrySector.h>
#include <velquari/US/GlGeometricTransform.h>
#include <velquari/US/UltrasoundMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace
{
	using namespace Velquari;
	using namespace Velquari::US;

	constexpr int kSize = 512;

	/// The plug-in's shaders from the source tree.
	class SourceTreeShaders : public Resource::Repository
	{
	public:
		std::string name() const override { return "VelquariQuorvanePlugin"; }
		bool contains(const std::string_view&) const override { return true; }
		std::optional<ByteBuffer> get(const std::string_view& name) override
		{
			std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/VelquariQuorvanePlugin/" + std::string(name));
			if (!in)
				return std::nullopt;
			std::ostringstream text;
			text << in.rdbuf();
			const std::string s = text.str();
			return ByteBuffer(s.begin(), s.end());
		}
	};

	template <class T>
	void scanConversion(benchmark::State& state)
	{
		GL::ScopedContext context;
		SourceTreeShaders shaders;
		Resource::addRepository(&shaders);

		auto prescan = std::make_unique<TypedImage<T>>(ImageDescriptor(pixelTypeOf<T>(), kSize, kSize));
		const FrameGeometrySector input(35, 5, 65, 1);
		prescan->setSpacing({1.0, (65.0 - 5.0) / (kSize - 1), 1.0});
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
				prescan->at(x, y) = T(std::sin(0.1 * x) * std::cos(0.05 * y) * 100);
		const SharedImage image(prescan->clone());
		const auto [geometry, metadata] = computeOutputGeometry(image, input, UltrasoundMetadata());
		const ImageDescriptor& output = geometry->imgDesc();

		GL::ImageProgram program(kScanConversionProgram, "", GL::Program::DeferCompilation);
		program.setDefines(scanConversionDefines(output), GL::Program::DeferCompilation);
		program.addAbstractIncludeDefinition(kScanConversionTransform, GlGeometricTransform::includeText(),
		                                     GL::Program::DeferCompilation);
		program.addAbstractIncludeDefinition(kScanConversionMask, everyPixelValidMask());
		geometry->glGeometricTransform()->setIncludeArguments(program, kScanConversionTransform);
		const GL::Image source(*prescan);
		program.setImage("u_prescanInput", source);
		program.setArgument("u_textureToImageMatrix", output.textureToImageMatrix());
		program.setArgument("u_outputMaskValue", outputMaskValue(output.pixelType));

		for (auto _ : state)
		{
			GL::Image target(output);
			program.compute(target);
			GL::finish();
		}
		state.counters["pixels"] =
		    benchmark::Counter(double(output.pixelCount()) * double(state.iterations()), benchmark::Counter::kIsRate);
		state.counters["frames"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
		state.SetLabel(std::to_string(output.width) + " x " + std::to_string(output.height) + " output");
		Resource::removeRepository(&shaders);
	}

	/// 16 frames of `prescan` in a sweep of `geometry`, fresh host copies without GL textures.
	std::unique_ptr<UltrasoundSweep> sweepOf(const MemImage& prescan, const FrameGeometry& geometry)
	{
		auto sweep = std::make_unique<UltrasoundSweep>();
		sweep->setFrameGeometry(geometry.clone());
		sweep->components().add(std::make_unique<UltrasoundMetadata>());
		for (int i = 0; i < 16; ++i)
			sweep->add(std::make_shared<SharedImage>(prescan.clone()));
		return sweep;
	}

	template <class T>
	void scanConversionAlgorithm(benchmark::State& state)
	{
		GL::ScopedContext context;
		SourceTreeShaders shaders;
		Resource::addRepository(&shaders);

		TypedImage<T> prescan(ImageDescriptor(pixelTypeOf<T>(), kSize, kSize));
		prescan.setSpacing({1.0, (65.0 - 5.0) / (kSize - 1), 1.0});
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
				prescan.at(x, y) = T(100 + std::sin(0.1 * x) * std::cos(0.05 * y) * 100);
		const FrameGeometrySector geometry(35, 5, 65, 1);
		std::size_t outputPixels = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			const auto sweep = sweepOf(prescan, geometry);
			ScanConversionUltrafastImaging algorithm(sweep.get());
			state.ResumeTiming();
			algorithm.compute();
			GL::finish();
			state.PauseTiming();
			const OwningDataList output = algorithm.takeOutput();
			if (algorithm.status() != 0 || output.size() != 1)
			{
				state.SkipWithError("scan conversion failed");
				break;
			}
			outputPixels = static_cast<const SharedImageSet*>(output.at(0))->get(0)->descriptor().pixelCount();
			state.ResumeTiming();
		}
		const double frames = 16.0 * double(state.iterations());
		state.counters["pixels"] = benchmark::Counter(double(kSize) * kSize * frames, benchmark::Counter::kIsRate);
		state.counters["outputPixels"] = benchmark::Counter(double(outputPixels) * frames, benchmark::Counter::kIsRate);
		state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
		Resource::removeRepository(&shaders);
	}

	void convolutionFilter(benchmark::State& state)
	{
		GL::ScopedContext context;
		const ImageDescriptor d(PixelType::Float, kSize, kSize, 1, 2);
		TypedImage<float> data(d);
		for (std::size_t i = 0; i < d.pixelCount() * 2; ++i)
			data.pointer()[i] = float(std::sin(0.37 * double(i)));
		TypedImage<float> taps(ImageDescriptor(PixelType::Float, 1, 101, 1));
		for (int i = 0; i < 101; ++i)
			taps.pointer()[i] = 1.0f / 101;
		GlConvolutionFilter filter;
		filter.setKernel(taps);
		const GL::Image input(data);
		for (auto _ : state)
		{
			GL::Image output(d);
			filter.compute(input, output);
			GL::finish();
		}
		state.counters["samples"] =
		    benchmark::Counter(double(d.pixelCount()) * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	BENCHMARK_TEMPLATE(scanConversion, float)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK_TEMPLATE(scanConversion, std::int16_t)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK_TEMPLATE(scanConversionAlgorithm, std::uint8_t)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK_TEMPLATE(scanConversionAlgorithm, float)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK(convolutionFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
