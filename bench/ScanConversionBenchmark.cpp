// Throughput of the GL host pieces of the B-mode chain on llvmpipe:
// - the forward scan-conversion shader: 512 x 512 pre-scan frames (float dB or int16) into a
//   sector geometry at the pre-scan depth spacing; "pixels" counts scan-converted output pixels
//   per second, "frames" whole frames;
// - the whole algorithm (ScanConversionUltrafastImaging::compute) on sweeps of 16 pre-scan frames
//   of 512 x 512 (8-bit B-mode or float dB) from host memory: upload, render and output set, not
//   read back; "pixels" counts pre-scan input pixels per second, "outputPixels" scan-converted ones;
// - the GL convolution filter: 101 taps along y over 512 x 512 x 2-channel float images;
//   "samples" counts filtered input samples (per channel) per second.
// - scan conversion into 600 x 600 (sector and linear) of 256 x 512 8-bit B-mode frames through
//   `ScanConversionUltrafastImaging::processImage`, in the form that runs here (the CPU form on
//   a software renderer) or forced to either, against a hand-written bilinear resampler that
//   computes its map once per geometry, on the same frames into the same output; CPU time is the
//   process's (all threads), the label gives the load average when the run ended.
// Each GL iteration renders and then waits for the GL work to finish (glFinish).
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

#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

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
		program.setArgument("u_inputPixelPitch", Eigen::Vector2f(1, 1));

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

	constexpr int kOutput = 600;
	constexpr int kColumns = 256;
	constexpr int kRows = 512;

	/// The frames' geometry with a 600 x 600 output image around the frame and its pre-scan image.
	std::unique_ptr<FrameGeometry> outputGeometry(bool sector, const ImageDescriptor& prescan)
	{
		std::unique_ptr<FrameGeometry> g;
		if (sector)
			g = std::make_unique<FrameGeometrySector>(35, 5, 65, 1);
		else
			g = std::make_unique<FrameGeometryLinear>(38.4, 60);
		g->setImgDescPrescan(prescan);
		const FrameGeometry::Bounds b = g->bounds();
		const double s = std::max(b.width(), b.height()) / kOutput;
		ImageDescriptor d(prescan.pixelType, kOutput, kOutput);
		d.spacing = {s, s, 1.0};
		g->setImgDesc(d);
		g->setOffset(-0.5 * (b.min + b.max));
		return g;
	}

	/// A 256 x 512 8-bit frame of speckle-like grey levels.
	TypedImage<std::uint8_t> bmodeFrame()
	{
		TypedImage<std::uint8_t> frame(ImageDescriptor(PixelType::UInt8, kColumns, kRows));
		frame.setSpacing({1.0, 60.0 / kRows, 1.0});
		for (int y = 0; y < kRows; ++y)
			for (int x = 0; x < kColumns; ++x)
				frame.at(x, y) = std::uint8_t(128 + 127 * std::sin(0.9 * x + 0.37 * ((y * y) % 97)) * std::cos(0.21 * y));
		return frame;
	}

	/// A bilinear resampler written for these frames: per output pixel, the pre-scan position of
	/// its centre (pixel centres at u = (x + 0.5) / W), clamped to the samples, as the index of
	/// the sample below-left and two weights; -1 off the frame. Computed once per geometry.
	class HandResampler
	{
	public:
		explicit HandResampler(const FrameGeometry& g)
		{
			const ImageDescriptor& out = g.imgDesc();
			const ImageDescriptor& in = g.imgDescPrescan();
			m_width = in.width;
			m_lower.assign(std::size_t(out.pixelCount()), -1);
			m_tx.assign(m_lower.size(), 0);
			m_ty.assign(m_lower.size(), 0);
			const auto params = g.packedParameters();
			const bool sector = g.type() == FrameGeometry::Type::Sector;
#pragma omp parallel for schedule(static)
			for (int y = 0; y < out.height; ++y)
				for (int x = 0; x < out.width; ++x)
				{
					const double px = (x + 0.5 - out.width / 2.0) * out.spacing.x() - g.offset().x();
					const double py = (y + 0.5 - out.height / 2.0) * out.spacing.y() - g.offset().y();
					double u, v;
					if (sector)
					{
						// Apex at (0, -r), opening params[1] rad, bottom at the long radius (flat-free).
						const double dx = px, dy = py + params[0];
						u = (std::atan2(dx, dy) / params[1] + 1) * 0.5;
						v = (std::hypot(dx, dy) - params[0]) / (params[2] - params[0]);
					}
					else
					{
						u = px / params[0] + 0.5;
						v = py / params[1];
					}
					if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1))
						continue;
					const double qx = std::clamp(u * in.width - 0.5, 0.0, in.width - 1.0);
					const double qy = std::clamp(v * in.height - 0.5, 0.0, in.height - 1.0);
					const int lx = std::min(int(qx), in.width - 2), ly = std::min(int(qy), in.height - 2);
					const std::size_t i = std::size_t(y) * out.width + x;
					m_lower[i] = ly * in.width + lx;
					m_tx[i] = float(qx - lx);
					m_ty[i] = float(qy - ly);
				}
		}

		void resample(const std::uint8_t* in, std::uint8_t* out) const
		{
			const auto n = std::int64_t(m_lower.size());
			const int w = m_width;
#pragma omp parallel for schedule(static)
			for (std::int64_t i = 0; i < n; ++i)
			{
				const std::int32_t k = m_lower[std::size_t(i)];
				if (k < 0)
				{
					out[i] = 0;
					continue;
				}
				const float tx = m_tx[std::size_t(i)], ty = m_ty[std::size_t(i)];
				const float top = float(in[k]) + (float(in[k + 1]) - float(in[k])) * tx;
				const float bottom = float(in[k + w]) + (float(in[k + w + 1]) - float(in[k + w])) * tx;
				out[i] = std::uint8_t(top + (bottom - top) * ty + 0.5f);
			}
		}

	private:
		int m_width = 0;
		std::vector<std::int32_t> m_lower;
		std::vector<float> m_tx;
		std::vector<float> m_ty;
	};

	void labelLoad(benchmark::State& state, const std::string& what)
	{
		double load[3] = {0, 0, 0};
		getloadavg(load, 3);
		state.SetLabel(what + ", load " + std::to_string(load[0]).substr(0, 4));
	}

	/// The project's scan conversion into 600 x 600; `form` "" for the one that runs here.
	void scanConversionInto600(benchmark::State& state, bool sector, const char* form)
	{
		GL::ScopedContext context;
		SourceTreeShaders shaders;
		Resource::addRepository(&shaders);
		if (*form)
			setenv(ScanConversionUltrafastImaging::kPathVariable, form, 1);
		const auto frame = std::make_shared<SharedImage>(std::make_unique<TypedImage<std::uint8_t>>(bmodeFrame()));
		DataComponentList components;
		components.add(std::make_unique<UltrasoundMetadata>());
		components.add(std::make_unique<FrameGeometryMetadata>(outputGeometry(sector, frame->descriptor())));
		ScanConversionUltrafastImaging algorithm;
		for (auto _ : state)
		{
			auto [image, list] = algorithm.processImage(frame, components);
			if (!image || image->descriptor().pixelCount() != std::size_t(kOutput) * kOutput)
			{
				state.SkipWithError("scan conversion failed");
				break;
			}
			// The result where a consumer would read it (a no-op for the CPU form's).
			benchmark::DoNotOptimize(image->mem().data());
		}
		if (*form)
			unsetenv(ScanConversionUltrafastImaging::kPathVariable);
		state.counters["outputPixels"] =
		    benchmark::Counter(double(kOutput) * kOutput * double(state.iterations()), benchmark::Counter::kIsRate);
		labelLoad(state, std::string(sector ? "sector" : "linear") + (*form ? std::string(", ") + form : ""));
		Resource::removeRepository(&shaders);
	}

	void handResampler(benchmark::State& state, bool sector)
	{
		const TypedImage<std::uint8_t> frame = bmodeFrame();
		const auto geometry = outputGeometry(sector, frame.descriptor());
		const HandResampler resampler(*geometry);
		TypedImage<std::uint8_t> out(geometry->imgDesc());
		for (auto _ : state)
		{
			resampler.resample(frame.pointer(), out.pointer());
			benchmark::DoNotOptimize(out.pointer());
		}
		state.counters["outputPixels"] =
		    benchmark::Counter(double(kOutput) * kOutput * double(state.iterations()), benchmark::Counter::kIsRate);
		labelLoad(state, sector ? "sector" : "linear");
	}

	BENCHMARK_CAPTURE(scanConversionInto600, sector, true, "")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
	BENCHMARK_CAPTURE(handResampler, sector, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
	BENCHMARK_CAPTURE(scanConversionInto600, linear, false, "")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
	BENCHMARK_CAPTURE(handResampler, linear, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
	BENCHMARK_CAPTURE(scanConversionInto600, sectorGl, true, "gl")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
	BENCHMARK_TEMPLATE(scanConversion, float)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK_TEMPLATE(scanConversion, std::int16_t)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK_TEMPLATE(scanConversionAlgorithm, std::uint8_t)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK_TEMPLATE(scanConversionAlgorithm, float)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK(convolutionFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
