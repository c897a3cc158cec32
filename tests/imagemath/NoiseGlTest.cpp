/*
 * Checks the noise generator and scaled-add expressions, mostly by running them through the GL
 * evaluator and comparing with the CPU. Plain tests check structure: the generator's children and
 * naming, and the sampler settings of typed and shared leaves. The NoiseGl fixture tests compile a
 * compute shader to inspect which uniforms setArguments binds, and assign noise and scaledAdd
 * trees through assignOnGl. Each element is compared with a CPU reference computed in double, by
 * exact equality, by a tolerance or by wrappedDifference for integer stores. The last test
 * confirms that trees the evaluator declines are still evaluated on the CPU.
 */
#include "FrameStatementsSupport.h"
#include "NoiseReference.h"

#include "../sdk/GL/GlTest.h"

#include <velquari/GL/Program.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/ImageMath/GlEvaluation.h>

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;
using internal::GlExprInterface;
namespace Ref = Velquari::ImageMath::Testing::NoiseReference;

namespace
{
	// Host image of the given type and shape, made by imageOfType with an empty list of sample
	// values.
	std::unique_ptr<SharedImage> blank(int pixelType, int w, int h, int s, int channels)
	{
		return imageOfType(pixelType, w, h, s, channels, {});
	}

	/// The noise written by the CPU, in double (the GL evaluator declines double outputs).
	std::unique_ptr<SharedImage> cpuNoise(const SharedImage& shape, NoiseType type, float a, float b, int seed)
	{
		// The reference has the shape's size and channels but double elements, and is filled
		// through a plain shared-image array from the same cappedNoise tree with the same seed.
		const ImageDescriptor d = shape.descriptor();
		auto image = blank(PixelType::Double, d.width, d.height, d.slices, d.channels);
		Array<SharedImage>(image.get()) = cappedNoise(shape, type, a, b, seed);
		return image;
	}

	/// Assigns through the GL evaluator and fails the test when it declines.
	template <class E>
	void assignOnGl(SharedImage& frame, const E& expression, bool raw = false)
	{
		// raw is passed straight to the output array. On failure the message carries
		// glDeclineReason; ASSERT in a void helper only leaves the helper, so callers go on
		// running.
		Array<SharedImage> output(&frame, raw);
		ASSERT_TRUE(output.assignGl(expression)) << internal::glDeclineReason(expression, frame.descriptor());
	}

	/// The difference of two integers of `bits` bits, taken around the circle (stores keep low bits).
	double wrappedDifference(double a, double b, int bits)
	{
		// Example with 16 bits: a 65535 and b -1 differ by 65536, fmod gives 0 and the distance is
		// 0; a 10 and b 65530 differ by 65520, so the distance is min(65520, 16) = 16.
		const double range = std::ldexp(1.0, bits);
		const double d = std::fmod(std::abs(a - b), range);
		return std::min(d, range - d);
	}

	/// The value of uniform `name` of `program` (0 when the program has none).
	float uniformValue(GL::Program& program, const std::string& name)
	{
		float value = 0.0f;
		// GL returns -1 for a name that is not an active uniform of the program, and then value
		// stays 0.
		const GLint location = glGetUniformLocation(program.id(), name.c_str());
		if (location >= 0)
			glGetUniformfv(program.id(), location, &value);
		return value;
	}

	// Tests on this fixture use the setup of GL::Testing::GlTest; the other tests here run without
	// it.
	class NoiseGl : public GL::Testing::GlTest
	{
	};
}

// The generator has exactly two children, its parameters a and b, and binds no uniforms until a
// naming pass has run.
TEST(NoiseGlslSide, ChildrenAndNaming)
{
	auto shape = blank(PixelType::Float, 4, 3, 1, 1);
	const auto noise = makeNoise(*shape, NoiseType::Gaussian, 0.0f, 2.0f, 3);
	const std::vector<const GlExprInterface*> children = noise.children();
	ASSERT_EQ(children.size(), 2u);
	EXPECT_EQ(children[0], static_cast<const GlExprInterface*>(&noise.paramA));
	EXPECT_EQ(children[1], static_cast<const GlExprInterface*>(&noise.paramB));
	EXPECT_FALSE(noise.bindsUniforms());

	// Naming with the prefix "P" numbers the generator as noise0 and the parameters as floats 0
	// and 1, all prefixed, and turns on the binding flag.
	internal::tagAndAssignNamesHelper(noise, "P");
	EXPECT_EQ(noise.name(), "Pnoise0");
	EXPECT_EQ(noise.paramA.name, "Pscalarfloat0");
	EXPECT_EQ(noise.paramB.name, "Pscalarfloat1");
	EXPECT_TRUE(noise.bindsUniforms());
	// Re-tagging names the generator again with an empty prefix; the parameters keep their names.
	const std::string text = noise.evalString(true);
	// After evalString(true) the generator's name has lost the prefix, while the parameters keep
	// tag "P"; the text uses the prefixed parameter names and noise0_index, and never "Pnoise0".
	EXPECT_EQ(noise.name(), "noise0");
	EXPECT_EQ(noise.paramA.tag, "P");
	EXPECT_NE(text.find("Pscalarfloat0"), std::string::npos) << text;
	EXPECT_NE(text.find("Pscalarfloat1"), std::string::npos) << text;
	EXPECT_NE(text.find("noise0_index"), std::string::npos) << text;
	EXPECT_EQ(text.find("Pnoise0"), std::string::npos) << text;

	// The wrapper adds nothing to the text.
	const auto capped = capDeviceStrategy(noise, 1);
	internal::tagAndAssignNamesHelper(capped, "");
	// The capped wrapper's only child is the noise, and its text equals its operand's text.
	const auto& inner = dynamic_cast<const GlExprInterface&>(*capped.operand());
	EXPECT_EQ(capped.evalString(false), inner.evalString(false));
	EXPECT_EQ(capped.children().size(), 1u);
}

namespace
{
	template <class T>
	class ArrayGlInstances : public ::testing::Test
	{
	};
	using LeafElementTypes = ::testing::Types<std::int8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
	                                          double, std::uint8_t, float>;
	TYPED_TEST_SUITE(ArrayGlInstances, LeafElementTypes);
}

// Every leaf element type must behave the same as a typed array and as a shared array: no
// children, Nearest already set, a wrap change reported once, then Linear reported as a change.
TYPED_TEST(ArrayGlInstances, NoChildrenAndSamplerSettingsThatReportChanges)
{
	auto image = blank(pixelTypeOf<TypeParam>(), 2, 2, 1, 1);
	auto memory = image->sharedMem();
	Array<TypedImage<TypeParam>, TypeParam, 0> typed(memory.get());
	Array<SharedImage> shared(image.get());
	auto check = [](auto& leaf) {
		EXPECT_TRUE(leaf.children().empty());
		EXPECT_TRUE(std::as_const(leaf).children().empty());
		EXPECT_FALSE(leaf.setMagFilter(MagFilter::Nearest));
		EXPECT_EQ(leaf.magFilter, MagFilter::Nearest);
		EXPECT_TRUE(leaf.setWrap(Wrap::Repeat));
		EXPECT_EQ(leaf.wrap, Wrap::Repeat);
		EXPECT_FALSE(leaf.setWrap(Wrap::Repeat));
		EXPECT_FALSE(leaf.setWrap(Wrap::Repeat)) << "a second call changes nothing";
		EXPECT_TRUE(leaf.setMagFilter(MagFilter::Linear));
		EXPECT_EQ(leaf.magFilter, MagFilter::Linear);
	};
	check(typed);
	check(shared);
}

// Compiles a compute shader for the capped Gaussian tree and binds through the generator that the
// naming pass inside source generation has named; paramB's uniform then reads 2.0.
TEST_F(NoiseGl, SetArgumentsIsGatedByTheGeneratorsFlagAndCountsWhatItBinds)
{
	auto shape = blank(PixelType::Float, 8, 8, 1, 1);
	const CappedNoise tree = cappedNoise(*shape, NoiseType::Gaussian, 0.25f, 2.0f, 3);
	const std::string source = internal::computeShaderSource(tree, shape->descriptor(), false);
	auto program = GL::Program::createCompute(source);
	const auto& named = dynamic_cast<const Noise<const SharedImage>&>(tree.operand()->exprInterface());
	EXPECT_EQ(named.setArguments(*program, {}, ""), 5) << "three generator uniforms and both parameters";
	EXPECT_EQ(uniformValue(*program, named.paramB.name), 2.0f);

	// A copy named by no pass binds nothing.
	const Noise<const SharedImage> unnamed = makeNoise(*shape, NoiseType::Gaussian, 0.25f, 7.0f, 3);
	// A generator fresh from makeNoise has had no naming pass, so it binds nothing.
	EXPECT_EQ(unnamed.setArguments(*program, {}, ""), 0);

	// Parameters named but the generator not: nothing is bound, not even the parameters.
	Noise<const SharedImage> partly = makeNoise(*shape, NoiseType::Gaussian, 0.25f, 7.0f, 3);
	// Names only the parameters, from fresh maps: a becomes scalarfloat0 and b scalarfloat1, the
	// same names as in the compiled program. The generator's flag still gates the whole call, so
	// nothing is bound and the uniform keeps the earlier 2.0, while b alone binds one uniform and
	// writes 7.0.
	internal::NameMap names;
	internal::CounterMap counters;
	partly.paramA.tagAndAssignNames(names, counters, "");
	partly.paramB.tagAndAssignNames(names, counters, "");
	ASSERT_EQ(partly.paramB.name, named.paramB.name);
	EXPECT_EQ(partly.setArguments(*program, {}, ""), 0);
	EXPECT_EQ(uniformValue(*program, named.paramB.name), 2.0f) << "b was bound";
	EXPECT_EQ(partly.paramB.setArguments(*program, {}, ""), 1) << "on its own the parameter would bind";
	EXPECT_EQ(uniformValue(*program, named.paramB.name), 7.0f);

	// A parameter whose value another entity registered adopts that name and binds nothing.
	Noise<const SharedImage> adopting = makeNoise(*shape, NoiseType::Gaussian, 0.25f, 2.0f, 3);
	internal::NameMap taken;
	internal::CounterMap takenCounters;
	const std::string owner = "scalarfloat9";
	// Registers paramA's address under "scalarfloat9" before naming, so paramA adopts that name;
	// the call then binds four uniforms, the generator's three and paramB.
	taken.emplace(internal::TaggingIndex{&adopting.paramA.value, std::nullopt}, &owner);
	adopting.tagAndAssignNames(taken, takenCounters, "");
	EXPECT_EQ(adopting.paramA.name, "scalarfloat9");
	EXPECT_EQ(adopting.setArguments(*program, {}, ""), 4);
}

// Uniform noise must equal the CPU's exactly for 1, 2 and 4 channels on a 37×19×3 frame; n is the
// pixel count times the channels, so every element is compared.
TEST_F(NoiseGl, UniformNoiseOnGlHasTheCpusHashes)
{
	// Uniform noise on [0, 1] is u(h) itself: equal values mean equal 32-bit hashes (to float precision).
	for (int channels : {1, 2, 4})
	{
		auto frame = blank(PixelType::Float, 37, 19, 3, channels);
		assignOnGl(*frame, cappedNoise(*frame, NoiseType::Uniform, 0.0f, 1.0f, 77));
		ASSERT_TRUE(GL::hasGlImage(*frame));
		const auto cpu = cpuNoise(*frame, NoiseType::Uniform, 0.0f, 1.0f, 77);
		const std::size_t n = frame->descriptor().pixelCount() * std::size_t(channels);
		for (std::size_t e = 0; e < n; ++e)
			ASSERT_EQ(sampleAt(*frame, e), sampleAt(*cpu, e)) << channels << " channels, element " << e;
	}
	// a = 1, b = 3: the same arithmetic as the CPU's, rounded alike.
	auto frame = blank(PixelType::Float, 64, 64, 1, 1);
	// With a = 1 and b = 3 the values are mapped into another range, and they must still be
	// bit-equal to the CPU's.
	assignOnGl(*frame, cappedNoise(*frame, NoiseType::Uniform, 1.0f, 3.0f, 5));
	const auto cpu = cpuNoise(*frame, NoiseType::Uniform, 1.0f, 3.0f, 5);
	for (std::size_t e = 0; e < 64 * 64; ++e)
		ASSERT_EQ(sampleAt(*frame, e), sampleAt(*cpu, e)) << "element " << e;
}

// 256×128×2 pixels with two channels give n = 131072 elements. The mean must lie within five
// standard errors, 5 × 4 / sqrt(131072) ≈ 0.055; the deviation within 2%; and the correlation of
// each odd element with the one before it below 5 / sqrt(65536) ≈ 0.0195.
TEST_F(NoiseGl, GaussianNoiseOnGlMatchesTheCpuAndItsStatistics)
{
	const float mean = -1.0f;
	const float deviation = 4.0f;
	auto frame = blank(PixelType::Float, 256, 128, 2, 2);
	assignOnGl(*frame, cappedNoise(*frame, NoiseType::Gaussian, mean, deviation, 31));
	const auto cpu = cpuNoise(*frame, NoiseType::Gaussian, mean, deviation, 31);
	const std::size_t n = frame->descriptor().pixelCount() * 2;
	double sum = 0.0;
	double squares = 0.0;
	double products = 0.0;
	for (std::size_t e = 0; e < n; ++e)
	{
		const double v = sampleAt(*frame, e);
		// GL's logarithm, sine and cosine are approximations: about 1e-6 relative.
		ASSERT_NEAR(v, sampleAt(*cpu, e), 1e-4 * deviation) << "element " << e;
		sum += v;
		squares += (v - mean) * (v - mean);
		if (e % 2)
			products += (v - mean) * (sampleAt(*frame, e - 1) - mean);
	}
	EXPECT_NEAR(sum / double(n), mean, 5.0 * deviation / std::sqrt(double(n)));
	EXPECT_NEAR(std::sqrt(squares / double(n)), deviation, 0.02 * deviation);
	EXPECT_LT(std::abs(products / double(n / 2) / (double(deviation) * deviation)), 5.0 / std::sqrt(double(n / 2)));

	// The stream's frames: one-channel int16 noise, Poisson approximation on 9 slices.
	auto int16Frame = blank(PixelType::Int16, 64, 48, 9, 1);
	// Integer frames store rounded values. storedValue turns the CPU's double into the value the
	// store keeps, and the GL result may differ by one, so both are compared on the 16-bit circle.
	assignOnGl(*int16Frame, cappedNoise(*int16Frame, NoiseType::Gaussian, 0.0f, 300.0f, 9));
	const auto int16Cpu = cpuNoise(*int16Frame, NoiseType::Gaussian, 0.0f, 300.0f, 9);
	auto poisson = blank(PixelType::UInt16, 64, 48, 9, 1);
	assignOnGl(*poisson, cappedNoise(*poisson, NoiseType::PoissonApprox, 30.0f, 2.0f, 9));
	const auto poissonCpu = cpuNoise(*poisson, NoiseType::PoissonApprox, 30.0f, 2.0f, 9);
	for (std::size_t e = 0; e < 64 * 48 * 9; ++e)
	{
		ASSERT_LE(wrappedDifference(sampleAt(*int16Frame, e), storedValue(PixelType::Int16, sampleAt(*int16Cpu, e)), 16),
		          1.0)
		    << "int16 element " << e;
		ASSERT_LE(wrappedDifference(sampleAt(*poisson, e), storedValue(PixelType::UInt16, sampleAt(*poissonCpu, e)), 16),
		          1.0)
		    << "uint16 element " << e;
	}
}

TEST_F(NoiseGl, KnownAnswersOnGl)
{
	// A single pixel with two channels and seed 0; each element is checked against the reference
	// Gaussian for its element index and the hash of seed 0.
	auto frame = blank(PixelType::Float, 1, 1, 1, 2);
	assignOnGl(*frame, cappedNoise(*frame, NoiseType::Gaussian, 0.0f, 1.0f, 0));
	EXPECT_NEAR(sampleAt(*frame, 0), Ref::gaussian(0, Ref::seedHash(0)), 1e-5);
	EXPECT_NEAR(sampleAt(*frame, 1), Ref::gaussian(1, Ref::seedHash(0)), 1e-5);
	// Other noise types generate 0.
	assignOnGl(*frame, cappedNoise(*frame, NoiseType(5), 3.0f, 1.0f, 0));
	EXPECT_EQ(sampleAt(*frame, 0), 0.0);
	EXPECT_EQ(sampleAt(*frame, 1), 0.0);
}

TEST_F(NoiseGl, ScaledAddOnGlWhereTheEvaluatorTakesIt)
{
	// The pixel types for which the GL evaluator is expected to take the tree, each tried with 1,
	// 2 and 4 channels, plain and mapped.
	const int glTypes[] = {PixelType::Int8,  PixelType::UInt8, PixelType::Int16,
	                       PixelType::UInt16, PixelType::Float, PixelType::HalfFloat};
	for (int type : glTypes)
		for (int channels : {1, 2, 4})
			for (bool mapped : {false, true})
			{
				const int w = 13;
				const int h = 7;
				const int s = 3;
				const std::size_t n = std::size_t(w) * h * s * channels;
				const std::vector<double> f = samplesOfType(type, n, 8u);
				const std::vector<double> x = samplesOfType(PixelType::Float, n, 9u);
				// Mapped frames store (value + shift) × scale, so a stored sample reads as stored
				// / scale − shift.
				const double shift = mapped ? 3.0 : 0.0;
				const double scale = mapped ? 0.5 : 1.0;
				auto frame = imageOfType(type, w, h, s, channels, f, shift, scale);
				auto echoes = imageOfType(PixelType::Float, w, h, s, channels, x);
				const float amplitude = 0.375f;
				Array<SharedImage> output(frame.get());
				output = scaledAdd(*frame, *echoes, amplitude);
				const std::string what =
				    "pixel type " + std::to_string(type) + ", " + std::to_string(channels) + " channels" + (mapped ? ", mapped" : "");
				ASSERT_TRUE(GL::hasGlImage(*frame)) << what << ": the GL evaluator declined";
				// Width in bits of the integer store, so that integer results are compared around
				// its wraparound.
				const int bits = pixelTypeSize(type) * 8;
				for (std::size_t e = 0; e < n; ++e)
				{
					// Undoes the mapping, adds the scaled echo and maps back: with shift 3 and
					// scale 0.5 a stored 2 reads as 1, adding 0.375 × 4 = 1.5 gives 2.5, and that
					// is stored as 2.75.
					const double v = double(amplitude) * storedValue(PixelType::Float, x[e]) +
					                 (storedValue(type, f[e]) / scale - shift);
					const double expected = storedValue(type, (v + shift) * scale);
					const double got = sampleAt(*frame, e);
					// GL adds in float: the error scales with the operands, not with their sum.
					const double operands = std::abs(double(amplitude) * x[e]) + std::abs(f[e]);
					// Float allows 1e-6 relative to the operands; half float also allows 2^-10 of
					// the expected value, one step of its 10-bit mantissa.
					if (type == PixelType::Float)
						ASSERT_NEAR(got, expected, 1e-6 * (1.0 + operands)) << what << ", element " << e;
					else if (type == PixelType::HalfFloat)
						ASSERT_NEAR(got, expected, std::abs(expected) * 0x1p-10 + 1e-6 * operands) << what << ", element " << e;
					else
						ASSERT_LE(wrappedDifference(got, expected, bits), 1.0) << what << ", element " << e;
				}
			}
}

TEST_F(NoiseGl, TreesTheEvaluatorDeclinesRunOnTheCpu)
{
	// 32-bit integer frames (device strategy 0) and three channels (no image format).
	auto int32Frame = imageOfType(PixelType::Int32, 4, 3, 1, 1, {10.0});
	auto echoes = imageOfType(PixelType::Float, 4, 3, 1, 1, {2.0});
	// Every frame sample is 10 and every echo 2, so the CPU result in element 5 is 10 + 1.5 × 2 =
	// 13.
	Array<SharedImage>(int32Frame.get()) = scaledAdd(*int32Frame, *echoes, 1.5f);
	EXPECT_FALSE(GL::hasGlImage(*int32Frame));
	EXPECT_EQ(sampleAt(*int32Frame, 5), 13.0);

	auto threeChannels = blank(PixelType::Float, 4, 3, 1, 3);
	Array<SharedImage>(threeChannels.get()) = cappedNoise(*threeChannels, NoiseType::Uniform, 0.0f, 1.0f, 2);
	EXPECT_FALSE(GL::hasGlImage(*threeChannels));
	const auto cpu = cpuNoise(*threeChannels, NoiseType::Uniform, 0.0f, 1.0f, 2);
	// 4×3×1 pixels with three channels give 36 elements, each equal to the CPU reference.
	for (std::size_t e = 0; e < 36; ++e)
		ASSERT_EQ(sampleAt(*threeChannels, e), sampleAt(*cpu, e));
}
