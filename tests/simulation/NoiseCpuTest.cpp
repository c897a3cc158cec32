#include "support/PluginShadersGlTest.h"

#include "simulation/FrameImageMath.h"
#include "simulation/NoiseCpu.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironmentVariable.h"

#include <imagemath/ElementIO.h>
#include <imagemath/ImageMath.h>

#include <velquari/GL/Renderer.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace Velquari::US
{
	using namespace Simulation;

	namespace
	{
		float floatWithBits(std::uint32_t bits)
		{
			float x;
			std::memcpy(&x, &bits, sizeof x);
			return x;
		}

		/// The spacing of floats at |v| (of the smallest normal floats below them).
		double floatSpacingAt(double v)
		{
			const float f = std::max(float(std::fabs(v)), std::numeric_limits<float>::min());
			return double(std::nextafter(f, std::numeric_limits<float>::infinity())) - double(f);
		}

		double sampleOf(const MemImage& frame, std::size_t i)
		{
			return ImageMath::detail::readElement(frame.descriptor().pixelType, frame.data(), i);
		}

		/// `frame` filled by image math's noise leaf: on its GL program with a current context, else
		/// on image math's CPU evaluation.
		void fillByImageMath(SharedImage& frame, float amplitude, int seed)
		{
			ImageMath::Array<SharedImage> output(&frame);
			output = ImageMath::cappedNoise(frame, ImageMath::NoiseType::Gaussian, 0.0f, amplitude, seed);
		}

		struct GaussianInputs
		{
			float x;
			float phi;
		};

		/// Image math's uniforms of element index i, as the Box-Muller step takes them: u1 + 1e-12
		/// and 2 pi u2, each rounded to float.
		GaussianInputs inputsOf(std::uint32_t i, std::uint32_t seedHash)
		{
			using namespace ImageMath::detail;
			const std::uint32_t m = i & ~1u;
			return {unitInterval(elementHash(m, seedHash)) + 1e-12f, unitInterval(elementHash(m + 1u, seedHash)) * 6.2831855f};
		}
	}

	TEST(NoiseCpuFunctions, TheLogarithmIsWithinOneUnitInTheLastPlaceOfEveryPositiveNormalFloat)
	{
		double worst = 0;
		// Every 251st float from the smallest normal one to the largest finite one, and the ends
		// of the reduction's interval around sqrt(2).
		std::vector<float> xs = {std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), 1.0f, 1e-12f,
		                         floatWithBits(0x3fb504f3u), floatWithBits(0x3fb504f4u), floatWithBits(0x3f3504f3u),
		                         floatWithBits(0x3f3504f4u), std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f)};
		for (std::uint32_t bits = 0x00800000u; bits < 0x7f800000u; bits += 251u)
			xs.push_back(floatWithBits(bits));
		for (float x : xs)
		{
			const double exact = std::log(double(x));
			const double error = std::fabs(double(detail::noiseLog(x)) - exact) / floatSpacingAt(exact);
			ASSERT_LE(error, 1.0) << std::hexfloat << x;
			worst = std::max(worst, error);
		}
		EXPECT_EQ(detail::noiseLog(1.0f), 0.0f);
		RecordProperty("worstUnitsInTheLastPlace", std::to_string(worst));
	}

	TEST(NoiseCpuFunctions, SineAndCosineAreWithinTwoUnitsOfTwoToTheMinus24OverTheWholeTurn)
	{
		// Every phase the noise can take, 2 pi u with u = h / 2^32 rounded to float, for every 1009th
		// h, and the ends of the turn and of its quarters.
		std::vector<float> phases = {0.0f, 6.2831855f, 1.5707964f, 3.1415927f, 4.712389f, 0.7853982f, 5.497787f};
		for (std::uint64_t h = 0; h <= 0xffffffffu; h += 1009u)
			phases.push_back(ImageMath::detail::unitInterval(std::uint32_t(h)) * 6.2831855f);
		for (float phi : phases)
			for (bool sine : {false, true})
			{
				const double exact = sine ? std::sin(double(phi)) : std::cos(double(phi));
				ASSERT_LE(std::fabs(double(detail::noiseSinOrCos(phi, sine)) - exact), 2 * std::ldexp(1.0, -24))
				    << std::hexfloat << phi << (sine ? " sine" : " cosine");
			}
		EXPECT_EQ(detail::noiseSinOrCos(0.0f, false), 1.0f);
		EXPECT_EQ(detail::noiseSinOrCos(0.0f, true), 0.0f);
	}

	// Against the exact Box-Muller value of the same float uniforms: the radius r from a logarithm
	// within an ulp, the angle's function within 2^-23, and the products' roundings.
	TEST(NoiseCpuFunctions, GaussianSamplesAreWithinFourUnitsOfRTimesTwoToTheMinus24OfTheExactOnes)
	{
		for (std::int32_t seed : {0, 7, -1})
		{
			const std::uint32_t seedHash = ImageMath::detail::pcgHash(std::uint32_t(seed));
			for (std::uint32_t i = 0; i < 2000000u; ++i)
			{
				const GaussianInputs in = inputsOf(i, seedHash);
				const double r = std::sqrt(-2.0 * std::log(double(in.x)));
				const double exact = r * ((i & 1u) ? std::sin(double(in.phi)) : std::cos(double(in.phi)));
				ASSERT_LE(std::fabs(double(detail::noiseGaussian(i, seedHash)) - exact), 4 * r * std::ldexp(1.0, -24))
				    << "element " << i << ", seed " << seed;
			}
		}
	}

	class NoiseCpu : public Testing::PluginShadersGlTest
	{
	};

	// Every element against image math's CPU evaluation of the noise leaf (the C library's
	// logarithm, sine and cosine): the same element indices, seeds and pairs, so the values agree
	// to the last bits in float frames and everywhere but at halves in integer ones. Frames of
	// several blocks, with one to four channels.
	TEST_F(NoiseCpu, FramesHoldImageMathsNoiseLeafForEveryChannelCountAndType)
	{
		m_context.reset();
		const float amplitude = 3.0f;
		for (int channels : {1, 2, 3, 4})
			for (int pixelType : {PixelType::Float, PixelType::Int16, PixelType::UInt8})
			{
				SCOPED_TRACE(::testing::Message() << channels << " channels, pixel type " << pixelType);
				const ImageDescriptor d(pixelType, 67, 203, 3, channels);
				const int seed = 11 * channels + pixelType;
				SharedImage reference(MemImage::create(d));
				fillByImageMath(reference, amplitude, seed);
				const auto frame = MemImage::create(d);
				fillWithNoiseCpu(*frame, amplitude, seed);
				std::size_t differing = 0;
				for (std::size_t i = 0; i < d.pixelCount() * std::size_t(channels); ++i)
				{
					const double got = sampleOf(*frame, i);
					const double expected = sampleOf(reference.mem(), i);
					if (pixelType == PixelType::Float)
						ASSERT_LE(std::fabs(got - expected), 8 * amplitude * std::ldexp(1.0, -24) + 2 * floatSpacingAt(expected))
						    << "sample " << i;
					else if (got != expected)
					{
						ASSERT_EQ(std::fabs(got - expected), 1.0) << "sample " << i;
						++differing;
					}
				}
				EXPECT_LE(differing, 2u) << "integer samples differ only where the value lies at a half";
			}
	}

	// A frame's noise where the renderer is software (as here) and where forced: image math's GL
	// program, or the vector loops; no program without a context.
	TEST_F(NoiseCpu, TheProgramRunsWhereAGpuRendersOrWhereForcedAndAContextIsCurrent)
	{
		struct PathCase
		{
			const char* value;
			bool withContext;
			bool chosen;
			bool onGl;
		};
		const bool gpu = !GL::isSoftwareRenderer();
		const PathCase cases[] = {{nullptr, true, gpu, gpu},   {"", true, gpu, gpu},      {"auto", true, gpu, gpu},
		                          {"gl", true, true, true},    {"cpu", true, false, false}, {"gl", false, true, false},
		                          {nullptr, false, false, false}};
		const ImageDescriptor d(PixelType::Int16, 40, 30, 2);
		const auto expected = MemImage::create(d);
		fillWithNoiseCpu(*expected, 5.0f, 3);
		for (const PathCase& c : cases)
		{
			SCOPED_TRACE(::testing::Message() << (c.value ? c.value : "unset") << (c.withContext ? "" : ", no context"));
			const Velquari::Testing::ScopedEnvironmentVariable path(kNoisePathVariable, c.value);
			if (!c.withContext)
				m_context.reset();
			else if (!m_context)
				m_context = std::make_unique<GL::ScopedContext>();
			EXPECT_EQ(noiseOnGl(), c.chosen);
			SharedImage frame(MemImage::create(d));
			fillWithNoise(frame, 5.0f, 3);
			EXPECT_EQ(GL::hasGlImage(frame), c.onGl) << "the copy the noise went to is the newest";
			if (!c.onGl)
			{
				EXPECT_EQ(std::memcmp(frame.mem().data(), expected->data(), d.byteSize()), 0);
			}
		}
	}

	TEST_F(NoiseCpu, AnUnknownPathIsReportedOnceAndTheRendererChooses)
	{
		const Velquari::Testing::ScopedEnvironmentVariable path(kNoisePathVariable, "fast");
		const Velquari::Testing::LogCapture log;
		EXPECT_EQ(noiseOnGl(), !GL::isSoftwareRenderer());
		EXPECT_EQ(noiseOnGl(), !GL::isSoftwareRenderer());
		const auto entries = log.entries();
		EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.level == Log::Warning; }), 1);
		EXPECT_TRUE(log.contains(Log::Warning, "SimulatedChannelDataStream",
		                         "QUORVANE_SIMULATION_NOISE is \"fast\": expected \"gl\", \"cpu\" or \"auto\"; the path "
		                         "is chosen"));
	}

	// The program's values are the renderer's logarithm and cosine: integer frames of either form
	// differ by one only where the program's value lies at a half.
	TEST_F(NoiseCpu, IntegerFramesDifferFromTheProgramsOnlyWhereAValueLiesAtAHalf)
	{
		const Velquari::Testing::ScopedEnvironmentVariable path(kNoisePathVariable, "gl");
		const float amplitude = 3.0f;
		const ImageDescriptor d(PixelType::Int16, 128, 1024, 4);
		SharedImage programValues(MemImage::create(ImageDescriptor(PixelType::Float, 128, 1024, 4)));
		SharedImage programSamples(MemImage::create(d));
		fillWithNoise(programValues, amplitude, 5);
		fillWithNoise(programSamples, amplitude, 5);
		ASSERT_TRUE(GL::hasGlImage(programSamples));
		const auto samples = MemImage::create(d);
		fillWithNoiseCpu(*samples, amplitude, 5);
		std::size_t differing = 0;
		for (std::size_t i = 0; i < d.pixelCount(); ++i)
		{
			const double value = sampleOf(programValues.mem(), i);
			const double got = sampleOf(*samples, i);
			const double expected = sampleOf(programSamples.mem(), i);
			if (got == expected)
				continue;
			++differing;
			ASSERT_EQ(std::fabs(got - expected), 1.0) << "sample " << i;
			ASSERT_NEAR(std::fabs(value - std::trunc(value)), 0.5, 1e-4) << "sample " << i << ": " << value;
		}
		EXPECT_LE(differing, 50u) << "of " << d.pixelCount() << " samples";
	}
}
