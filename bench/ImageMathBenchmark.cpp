// Log compression with image math: float beamformed data 512 x 512 x 64 with an intensity mask to an
// 8-bit B-mode image, through the expression engine's CPU evaluation and through a hand-written OpenMP
// loop doing the same arithmetic on the same data (its ratio to the engine is the engine's overhead);
// then the engine's GL evaluation on the current GL driver (llvmpipe here).
//
// "items" counts output pixels per second of real time; the CPU column is the CPU time of all threads.
#include <imagemath/ImageMath.h>

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/TextureRepresentation.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

namespace
{
	using namespace Velquari;
	using namespace Velquari::ImageMath;
	using Input = Array<SharedImage const>;

	constexpr int kWidth = 512;
	constexpr int kHeight = 512;
	constexpr int kSlices = 64;
	constexpr double kDynamicRange = 50.0;  // dB
	constexpr float kReference = 1000.0f;
	constexpr float kFloor = 1.1754944e-37f;

	/// Random echo amplitudes with one sample in 16 at 0, the masked value.
	std::unique_ptr<SharedImage> beamformedImage()
	{
		auto mem = MemImage::create(ImageDescriptor(PixelType::Float, kWidth, kHeight, kSlices, 1));
		auto* values = static_cast<float*>(mem->data());
		std::mt19937 generator(7);
		std::normal_distribution<float> amplitude(0.0f, 300.0f);
		for (std::size_t i = 0; i < mem->descriptor().pixelCount(); ++i)
			values[i] = (i % 16 == 5) ? 0.0f : amplitude(generator);
		auto image = std::make_unique<SharedImage>(std::move(mem));
		image->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
		return image;
	}

	/// select(mask > 0, ((clamp(20 log10(max(|x|, floor) / ref)) + DR) * 254 / DR) + 1, 0).
	auto logCompression(const SharedImage& image)
	{
		const Input x(&image);
		auto db = (log(max(abs(x), Scalar<float>(kFloor)) / Scalar<float>(kReference)) / Scalar<float>(std::log(10.0f))) *
		          Scalar<float>(20.0f);
		auto value = ((db.clamp(-kDynamicRange, 0) + kDynamicRange) * (254.0 / kDynamicRange)) + 1.0f;
		MaskLeaf<Input> maskLeaf(Input(&image), image.mask());
		return select(maskLeaf > 0, value, Scalar<double>(0.0));
	}

	void setCounters(benchmark::State& state)
	{
		state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight * kSlices);
	}

	void BM_LogCompressionEngineCpu(benchmark::State& state)
	{
		const auto image = beamformedImage();
		SharedImage output(MemImage::create(ImageDescriptor(PixelType::UInt8, kWidth, kHeight, kSlices, 1)));
		Array<SharedImage, unsigned char> out(&output);
		for (auto _ : state)
		{
			out = logCompression(*image);
			benchmark::DoNotOptimize(output.mem().data());
		}
		setCounters(state);
	}

	void BM_LogCompressionHandLoop(benchmark::State& state)
	{
		const auto image = beamformedImage();
		SharedImage output(MemImage::create(ImageDescriptor(PixelType::UInt8, kWidth, kHeight, kSlices, 1)));
		const auto* in = static_cast<const float*>(image->mem().data());
		auto* out = static_cast<std::uint8_t*>(output.mem().data());
		const Mask& mask = *image->mask();
		const double ln10 = std::log(10.0f);
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int z = 0; z < kSlices; ++z)
			{
				std::size_t i = std::size_t(z) * kWidth * kHeight;
				for (int y = 0; y < kHeight; ++y)
					for (int x = 0; x < kWidth; ++x, ++i)
					{
						const double v = in[i];
						Eigen::Vector4f query(float(v), 0.0f, 0.0f, 0.0f);
						double result = 0.0;
						if (mask.maskValue(Eigen::Vector3i(x, y, z), query) > 0)
						{
							const double m = std::max(std::abs(v), double(kFloor));
							double db = std::log(m / double(kReference)) / ln10 * 20.0;
							db = std::min(std::max(db, -kDynamicRange), 0.0);
							result = (db + kDynamicRange) * (254.0 / kDynamicRange) + 1.0;
						}
						out[i] = std::uint8_t(std::uint32_t(std::int32_t(std::round(result))));
					}
			}
			benchmark::DoNotOptimize(out);
		}
		setCounters(state);
	}

	void BM_LogCompressionEngineGl(benchmark::State& state)
	{
		try
		{
			GL::ContextManager::get();
		}
		catch (const std::exception& e)
		{
			state.SkipWithError(e.what());
			return;
		}
		GL::ScopedContext context;
		const auto image = beamformedImage();
		GL::uploadGl(*image);
		const ImageDescriptor d(PixelType::UInt8, kWidth, kHeight, kSlices, 1);
		SharedImage output(std::make_shared<GL::TextureRepresentation>(std::make_shared<GL::Image>(d)));
		Array<SharedImage, unsigned char> out(&output);
		for (auto _ : state)
		{
			if (internal::assignExpression(out, logCompression(*image)) != Assignment::Gl)
			{
				state.SkipWithError("the GL evaluator declined");
				return;
			}
			GL::finish();
		}
		setCounters(state);
	}
}

BENCHMARK(BM_LogCompressionEngineCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogCompressionHandLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogCompressionEngineGl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
