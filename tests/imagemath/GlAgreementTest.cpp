#include "ImageMathTestSupport.h"

#include "../sdk/GL/GlTest.h"

#include <velquari/GL/TextureRepresentation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;

namespace
{
	class GlAgreement : public GL::Testing::GlTest
	{
	protected:
		/// Evaluates `expression` into a new image of element type Out with the GL evaluator and into a
		/// host image on the CPU, and compares them: integers within 1, floats within 1e-5 relative.
		template <class Out, class E>
		void expectAgreement(const ExprBaseTpl<E>& expression, const std::string& what)
		{
			const auto gl = evaluateIntoNewImage<Out>(expression);
			ASSERT_TRUE(gl) << what;
			ASSERT_TRUE(GL::hasGlImage(*gl) && !gl->hasMem()) << what << ": the GL evaluator did not run";
			ImageDescriptor d = expression.derived().imgDesc();
			d.pixelType = pixelTypeOf<Out>();
			SharedImage cpu(MemImage::create(d));
			Array<SharedImage, Out> output(&cpu);
			ASSERT_EQ(internal::assignOnCpu(output, expression.derived()), Assignment::Cpu) << what;
			compare(*gl, cpu, what);
		}

		static void compare(const SharedImage& gl, const SharedImage& cpu, const std::string& what)
		{
			const std::size_t n = cpu.descriptor().pixelCount() * std::size_t(cpu.descriptor().channels);
			const bool integer = cpu.descriptor().pixelType != PixelType::Float;
			int failures = 0;
			for (std::size_t i = 0; i < n && failures < 5; ++i)
			{
				const double g = sampleAt(gl, i);
				const double c = sampleAt(cpu, i);
				const bool agree = integer ? std::abs(g - c) <= 1.0
				                           : (std::isnan(g) && std::isnan(c)) || std::abs(g - c) <= 1e-5 * std::max(1.0, std::abs(c));
				if (!agree)
				{
					++failures;
					ADD_FAILURE() << what << ", element " << i << ": GL " << g << ", CPU " << c;
				}
			}
		}

		/// Every check for an input image of element type T.
		template <class T>
		void checkType()
		{
			const std::string type = "type " + std::to_string(pixelTypeOf<T>());
			const LogSettings s;
			for (int channels : {1, 2})
				for (int slices : {1, 3})
				{
					auto image = randomImage<T>(19, 13, slices, channels, 11u * unsigned(channels + slices));
					image->setMask(std::make_shared<IntensityMask>(pixelTypeOf<T>(), 0.0));
					const Input x(image.get());
					MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
					const std::string what = type + ", " + std::to_string(channels) + " channels, " + std::to_string(slices) + " slices";
					auto checkMagnitude = [&](const auto& m) {
						expectAgreement<unsigned char>(normalised(decibels(m, s), s), what + ", 8-bit");
						expectAgreement<unsigned char>(select(maskLeaf > 0, normalised(decibels(m, s), s), Scalar<double>(0.0)),
						                               what + ", masked 8-bit");
						expectAgreement<float>(select(maskLeaf > 0, decibels(m, s), Scalar<float>(std::nanf(""))),
						                       what + ", masked dB");
					};
					if (channels == 2)
						checkMagnitude(sqrt(channelSum(pow2(x))));
					else
						checkMagnitude(abs(x));
					// Arithmetic into the input's own type (integers stay in range).
					auto arithmetic = min((abs(x) * 0.5) + 0.25f, Scalar<int>(30000)) / Scalar<float>(1.5f);
					SharedImage glOut(MemImage::create(image->descriptor()));
					SharedImage cpuOut(MemImage::create(image->descriptor()));
					Array<SharedImage> glLeaf(&glOut);
					Array<SharedImage> cpuLeaf(&cpuOut);
					ASSERT_EQ(internal::assignExpression(glLeaf, arithmetic), Assignment::Gl) << what;
					ASSERT_EQ(internal::assignOnCpu(cpuLeaf, arithmetic), Assignment::Cpu) << what;
					compare(glOut, cpuOut, what + ", arithmetic in its own type");
				}
		}
	};
}

TEST_F(GlAgreement, Int8) { checkType<std::int8_t>(); }
TEST_F(GlAgreement, UInt8) { checkType<std::uint8_t>(); }
TEST_F(GlAgreement, Int16) { checkType<std::int16_t>(); }
TEST_F(GlAgreement, UInt16) { checkType<std::uint16_t>(); }
TEST_F(GlAgreement, Float) { checkType<float>(); }

TEST_F(GlAgreement, EightBitStoresRoundHalfAwayFromZeroWithLowBits)
{
	auto image = imageOf<float>(8, 1, 1, 1, {2.5, -2.5, 255.5, 0.5, -0.5, 256.0, -1.0, 1e12});
	SharedImage output(MemImage::create(ImageDescriptor(PixelType::UInt8, 8, 1, 1, 1)));
	Array<SharedImage, unsigned char> out(&output);
	ASSERT_EQ(internal::assignExpression(out, Input(image.get()) + 0.0), Assignment::Gl);
	const auto* b = static_cast<const std::uint8_t*>(output.mem().data());
	const int expected[] = {3, 253, 0, 1, 255, 0, 255, 0};
	for (int i = 0; i < 8; ++i)
		EXPECT_EQ(int(b[i]), expected[i]) << "value " << sampleAt(*image, std::size_t(i));
}

TEST_F(GlAgreement, DoubleScalarsAreBoundAsFloatUniforms)
{
	auto image = imageOf<float>(3, 1, 1, 1, {1.0, 2.0, 3.0});
	const auto out = evaluateIntoNewImage<float>((Input(image.get()) * 2.5) + 0.125);
	ASSERT_TRUE(GL::hasGlImage(*out));
	const auto* f = static_cast<const float*>(out->mem().data());
	EXPECT_EQ(f[0], 2.625f);
	EXPECT_EQ(f[2], 7.625f);
}

namespace
{
	/// The half-float bits of an integer of magnitude at most 2048 (exact).
	std::uint16_t halfOfInteger(int n)
	{
		if (n == 0)
			return 0;
		const unsigned magnitude = unsigned(std::abs(n));
		int exponent = 0;
		while ((magnitude >> (exponent + 1)) != 0)
			++exponent;
		const unsigned mantissa = ((magnitude << 10) >> exponent) & 0x3ffu;
		return std::uint16_t((n < 0 ? 0x8000u : 0u) | unsigned(exponent + 15) << 10 | mantissa);
	}
}

TEST_F(GlAgreement, HalfFloatInputs)
{
	for (int channels : {1, 2})
	{
		std::vector<double> words(std::size_t(17 * 11 * 2 * channels));
		std::mt19937 rng{unsigned(channels)};
		for (std::size_t i = 0; i < words.size(); ++i)
			words[i] = i % 7 == 3 ? 0.0 : double(halfOfInteger(std::uniform_int_distribution<int>(-2000, 2000)(rng)));
		auto raw = imageOf<std::uint16_t>(17, 11, 2, channels, words);
		ImageDescriptor d = raw->descriptor();
		d.pixelType = PixelType::HalfFloat;
		auto mem = MemImage::create(d);
		std::memcpy(mem->data(), raw->mem().data(), mem->byteSize());
		SharedImage image(std::move(mem));
		image.setMask(std::make_shared<IntensityMask>(PixelType::HalfFloat, 0.0));
		ASSERT_EQ(Input(&image).deviceStrategy(), 2);
		const LogSettings s;
		MaskLeaf<Input> maskLeaf(Input(&image), image.mask());
		const std::string what = "half float, " + std::to_string(channels) + " channels";
		if (channels == 1)
			expectAgreement<float>(select(maskLeaf > 0, decibels(abs(Input(&image)), s), Scalar<float>(-1.0f)), what);
		else
			expectAgreement<unsigned char>(
			    select(maskLeaf > 0, normalised(decibels(sqrt(channelSum(pow2(Input(&image)))), s), s), Scalar<double>(0.0)),
			    what);
	}
}
