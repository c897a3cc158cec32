/*
 * Checks that the GL compute evaluator and the CPU evaluator give the same images for the same
 * expressions. The GlAgreement fixture evaluates each expression both ways, and also into double
 * precision to learn each value before its store, then compares element by element. Integer
 * results must be equal except where the exact value lies within 1e-5 of a half, where single
 * precision may round either way. Per-type tests run log compression, masking and arithmetic over
 * random images salted with hard values. Further tests pin integer stores to rounding half away
 * from zero with the low bits kept, half-float stores to round-to-nearest-even, and NaN magnitudes
 * to passing the log floor on both paths.
 */
#include "ImageMathTestSupport.h"

#include "../sdk/GL/GlTest.h"

#include <velquari/GL/TextureRepresentation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>
#include <random>
#include <thread>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;

namespace
{
	/// Float samples whose stores single precision gets wrong when rounding carelessly.
	const std::vector<float> kHardValues = {
	    std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
	    0.49999997f, -0.49999997f, 0.5f, -0.5f, 1.4999999f, 2.5f, -2.5f, 254.49998f, 255.5f,
	    8388609.0f, -8388609.0f, 8388611.0f, 16777215.0f, -16777215.0f, 16777217.0f, 2147483520.0f,
	    2147483648.0f, -2147483648.0f, 1e12f, 3.4e38f};

	/// Puts the hard values into every 5th sample of a float image, cycling.
	void withHardValues(SharedImage& image)
	{
		// The memory is read as floats, so this suits Float images only. The index runs over
		// interleaved channel samples, and because the step 5 is odd, two-channel images get hard
		// values in both channels. For example, 0.49999997f plus 0.5f rounds to 1.0f in single
		// precision, the kind of slip these values catch.
		auto* f = static_cast<float*>(image.mem().data());
		const std::size_t n = image.descriptor().pixelCount() * std::size_t(image.descriptor().channels);
		for (std::size_t i = 0, k = 0; i < n; i += 5, ++k)
			f[i] = kHardValues[k % kHardValues.size()];
		// Needed after writing through the raw pointer, so the image records that its host memory
		// changed.
		image.setDirtyMem();
	}

	class GlAgreement : public GL::Testing::GlTest
	{
	protected:
		/// Evaluates `expression` into a new image of element type Out with the GL evaluator and into a
		/// host image on the CPU, and compares them (see `compare`).
		template <class Out, class E>
		void expectAgreement(const ExprBaseTpl<E>& expression, const std::string& what)
		{
			// evaluateIntoNewImage picks the evaluator itself. The next assertion proves it picked
			// GL, since a GL result has no host memory until read.
			const auto gl = evaluateIntoNewImage<Out>(expression);
			ASSERT_TRUE(gl) << what;
			ASSERT_TRUE(GL::hasGlImage(*gl) && !gl->hasMem()) << what << ": the GL evaluator did not run";
			// The CPU image takes the expression's own descriptor with only the pixel type
			// replaced by Out, so both results have the same shape.
			ImageDescriptor d = expression.derived().imgDesc();
			d.pixelType = pixelTypeOf<Out>();
			SharedImage cpu(MemImage::create(d));
			Array<SharedImage, Out> output(&cpu);
			// assignOnCpu forces the CPU path and reports which evaluator ran.
			ASSERT_EQ(internal::assignOnCpu(output, expression.derived()), Assignment::Cpu) << what;
			// The temporary from exactValues lives until the end of this full expression, long
			// enough for compare to read it.
			compare(*gl, cpu, what, exactValues(expression.derived(), d).get());
		}

		/// The CPU's values before their store, in double precision (the output's mapping applied).
		template <class E>
		static std::unique_ptr<SharedImage> exactValues(const E& expression, ImageDescriptor d)
		{
			// Writing into a Double image skips the rounding into the real output's integer type,
			// so compare can see where a value sits relative to a half.
			d.pixelType = PixelType::Double;
			auto values = std::make_unique<SharedImage>(MemImage::create(d));
			Array<SharedImage> output(values.get());
			EXPECT_EQ(internal::assignOnCpu(output, expression), Assignment::Cpu);
			return values;
		}

		/// Whether single precision cannot decide the rounding of `v`: within 1e-5 of a half.
		static bool nearAHalf(double v) { return std::abs(std::abs(v - std::trunc(v)) - 0.5) < 1e-5; }

		/// Integers exactly, but where the CPU's value (`values`, when given) lies within 1e-5 of a half;
		/// floats within 1e-5 relative, NaN with NaN.
		static void compare(const SharedImage& gl, const SharedImage& cpu, const std::string& what,
		                    const SharedImage* values = nullptr)
		{
			// n counts samples with channels included, so i walks the interleaved channel values.
			const std::size_t n = cpu.descriptor().pixelCount() * std::size_t(cpu.descriptor().channels);
			// Every pixel type other than Float is compared as an integer; the outputs here are 8-
			// or 16-bit integers or Float.
			const bool integer = cpu.descriptor().pixelType != PixelType::Float;
			int failures = 0;
			// Stops after five failures to keep the report short.
			for (std::size_t i = 0; i < n && failures < 5; ++i)
			{
				const double g = sampleAt(gl, i);
				const double c = sampleAt(cpu, i);
				// Example: for an exact value of 127.499996, single precision may store 127 or
				// 128, so a difference of one is accepted. At 127.3 the two must be equal.
				const bool undecided = integer && values && nearAHalf(sampleAt(*values, i));
				// For floats the bound is 1e-5 relative above magnitude 1 and 1e-5 absolute below
				// it: at c = 1e6 up to 10 is accepted, at c = 0.001 only 1e-5.
				const bool agree = integer ? g == c || (undecided && std::abs(g - c) <= 1.0)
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
			// Four images per type, one or two channels times one or three slices, each 19 by 13
			// pixels. The seed is 11 times (channels + slices), e.g. 55 for two channels and three
			// slices.
			for (int channels : {1, 2})
				for (int slices : {1, 3})
				{
					auto image = randomImage<T>(19, 13, slices, channels, 11u * unsigned(channels + slices));
					if constexpr (std::is_same_v<T, float>)
						withHardValues(*image);
					image->setMask(std::make_shared<IntensityMask>(pixelTypeOf<T>(), 0.0));
					const Input x(image.get());
					MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
					const std::string what = type + ", " + std::to_string(channels) + " channels, " + std::to_string(slices) + " slices";
					// Each magnitude runs through three trees: normalised decibels stored as 8
					// bits; the same under the mask with 0 outside; and masked decibels as floats
					// with NaN outside, which compare matches NaN with NaN.
					auto checkMagnitude = [&](const auto& m) {
						expectAgreement<unsigned char>(normalised(decibels(m, s), s), what + ", 8-bit");
						expectAgreement<unsigned char>(select(maskLeaf > 0, normalised(decibels(m, s), s), Scalar<double>(0.0)),
						                               what + ", masked 8-bit");
						expectAgreement<float>(select(maskLeaf > 0, decibels(m, s), Scalar<float>(std::nanf(""))),
						                       what + ", masked dB");
					};
					// Two channels give the magnitude as the square root of the sum of squared
					// channels; one channel gives the absolute value.
					if (channels == 2)
						checkMagnitude(sqrt(channelSum(pow2(x))));
					else
						checkMagnitude(abs(x));
					// Arithmetic into the input's own type (integers stay in range).
					auto arithmetic = min((abs(x) * 0.5) + 0.25f, Scalar<int>(30000)) / Scalar<float>(1.5f);
					// The cap of 30000 divided by 1.5 is 20000, so int16 results stay below 32767.
					// uint8 reaches at most (255 × 0.5 + 0.25) / 1.5 ≈ 85, and int8 about 43.
					SharedImage glOut(MemImage::create(image->descriptor()));
					SharedImage cpuOut(MemImage::create(image->descriptor()));
					Array<SharedImage> glLeaf(&glOut);
					Array<SharedImage> cpuLeaf(&cpuOut);
					// assignExpression chooses the evaluator, and this tree must go to GL;
					// assignOnCpu forces the reference result.
					ASSERT_EQ(internal::assignExpression(glLeaf, arithmetic), Assignment::Gl) << what;
					ASSERT_EQ(internal::assignOnCpu(cpuLeaf, arithmetic), Assignment::Cpu) << what;
					compare(glOut, cpuOut, what + ", arithmetic in its own type",
					        exactValues(arithmetic, image->descriptor()).get());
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
	// Expected stores: 2.5 gives 3, and -2.5 gives -3, stored as 253. 255.5 gives 256, stored as
	// 0. 0.5 gives 1, and -0.5 gives -1, stored as 255. 256 stores 0 and -1 stores 255. 1e12,
	// beyond 32 bits, becomes -2^31, whose low byte is 0.
	auto image = imageOf<float>(8, 1, 1, 1, {2.5, -2.5, 255.5, 0.5, -0.5, 256.0, -1.0, 1e12});
	SharedImage output(MemImage::create(ImageDescriptor(PixelType::UInt8, 8, 1, 1, 1)));
	Array<SharedImage, unsigned char> out(&output);
	// The assertion requires the GL evaluator, so the bytes checked below are GL's stores.
	ASSERT_EQ(internal::assignExpression(out, Input(image.get()) + 0.0), Assignment::Gl);
	const auto* b = static_cast<const std::uint8_t*>(output.mem().data());
	const int expected[] = {3, 253, 0, 1, 255, 0, 255, 0};
	for (int i = 0; i < 8; ++i)
		EXPECT_EQ(int(b[i]), expected[i]) << "value " << sampleAt(*image, std::size_t(i));
}

TEST_F(GlAgreement, DoubleScalarsAreBoundAsFloatUniforms)
{
	auto image = imageOf<float>(3, 1, 1, 1, {1.0, 2.0, 3.0});
	// 1 × 2.5 + 0.125 = 2.625 and 3 × 2.5 + 0.125 = 7.625 are exact in single precision, so exact
	// equality is required.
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
		// Zero needs its own branch: the general path would produce exponent field 15 with
		// mantissa 0, which encodes 1.0.
		if (n == 0)
			return 0;
		const unsigned magnitude = unsigned(std::abs(n));
		int exponent = 0;
		// exponent becomes floor(log2(magnitude)). The mantissa shifts the leading bit to bit 10
		// and masks it off. Example: 5 has exponent 2, (5 << 10) >> 2 = 0x500, masked to 0x100;
		// with field 17 this gives 0x4500. Magnitudes up to 2048 have at most 11 significant bits,
		// so nothing is lost.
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
		// Two slices of 17 by 11 pixels, one word per channel sample.
		std::vector<double> words(std::size_t(17 * 11 * 2 * channels));
		std::mt19937 rng{unsigned(channels)};
		for (std::size_t i = 0; i < words.size(); ++i)
			words[i] = i % 7 == 3 ? 0.0 : double(halfOfInteger(std::uniform_int_distribution<int>(-2000, 2000)(rng)));
		// The half bits travel as uint16 samples, then are copied byte for byte into an image of
		// the same shape typed HalfFloat, because imageOf takes values rather than bits.
		auto raw = imageOf<std::uint16_t>(17, 11, 2, channels, words);
		ImageDescriptor d = raw->descriptor();
		d.pixelType = PixelType::HalfFloat;
		auto mem = MemImage::create(d);
		std::memcpy(mem->data(), raw->mem().data(), mem->byteSize());
		SharedImage image(std::move(mem));
		image.setMask(std::make_shared<IntensityMask>(PixelType::HalfFloat, 0.0));
		// A half-float input must report device strategy 2, the same value the masked GL tree in
		// GlEvaluation reports.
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

namespace
{
	/// The stored integer of a float value, written out: rounded half away from zero (llround), NaN and
	/// values outside 32 bits as -2^31, then the low bits of the element type.
	template <class E>
	double expectedIntegerStore(float v)
	{
		const double x = double(v);
		// At or beyond 2147483647.5, llround would leave the int32 range, so such values and NaN
		// map to -2^31. Converting through unsigned long long keeps the two's-complement bits, and
		// E keeps the low ones: -2.5 gives -3, then 253 as uint8.
		const long long wide = (std::isnan(x) || std::abs(x) >= 2147483647.5) ? -2147483648LL : std::llround(x);
		return double(E(static_cast<unsigned long long>(wide)));
	}

	template <class E>
	void expectIntegerStores(const std::vector<float>& values)
	{
		const int n = int(values.size());
		auto image = imageOf<float>(n, 1, 1, 1, std::vector<double>(values.begin(), values.end()));
		const auto expression = Input(image.get()) + 0.0;
		SharedImage gl(MemImage::create(ImageDescriptor(pixelTypeOf<E>(), n, 1, 1, 1)));
		SharedImage cpu(MemImage::create(ImageDescriptor(pixelTypeOf<E>(), n, 1, 1, 1)));
		Array<SharedImage> glOut(&gl);
		Array<SharedImage> cpuOut(&cpu);
		// Both evaluators must match the written-out rule exactly, not merely each other.
		ASSERT_EQ(internal::assignExpression(glOut, expression), Assignment::Gl);
		ASSERT_EQ(internal::assignOnCpu(cpuOut, expression), Assignment::Cpu);
		for (int i = 0; i < n; ++i)
		{
			const double expected = expectedIntegerStore<E>(values[std::size_t(i)]);
			EXPECT_EQ(sampleAt(gl, std::size_t(i)), expected) << "GL, type " << pixelTypeOf<E>() << ", value " << values[std::size_t(i)];
			EXPECT_EQ(sampleAt(cpu, std::size_t(i)), expected) << "CPU, type " << pixelTypeOf<E>() << ", value " << values[std::size_t(i)];
		}
	}

	/// The value of half-float bits, written out (no infinities or NaN).
	double halfValue(unsigned bits)
	{
		// Exponent 0 marks a subnormal, mantissa × 2^-24. Otherwise the implicit leading bit adds
		// 1024 and the sum is scaled by 2^(exponent - 25). Example: 0x3c00 has exponent 15 and
		// mantissa 0, giving 1024 × 2^-10 = 1.
		const unsigned exponent = (bits >> 10) & 0x1fu;
		const double mantissa = double(bits & 0x3ffu);
		const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024.0 + mantissa, int(exponent) - 25);
		return (bits & 0x8000u) ? -magnitude : magnitude;
	}

	/// The half float nearest to `v` by search over every finite half: ties to the even bits, past
	/// 65520 (the midpoint above the largest half, 65504) infinite; NaN stays NaN.
	double nearestHalf(float v)
	{
		// The caller matches a NaN expectation with isnan, not by value.
		if (std::isnan(v))
			return std::nan("");
		if (std::abs(v) >= 65520.0f)
			return v > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
		double best = 0.0;
		unsigned bestBits = 0;
		for (unsigned bits = 0; bits < 0x10000u; ++bits)
		{
			if (((bits >> 10) & 0x1fu) == 0x1fu)
				continue;
			const double h = halfValue(bits);
			const double distance = std::abs(h - double(v));
			const double bestDistance = std::abs(best - double(v));
			// bits == 0 seeds the search with +0. A later pattern replaces the best only when
			// strictly nearer or, at equal distance, when its low bit is even and the best's is
			// odd. -0 (0x8000) ties with +0 but never replaces it, so a zero result comes out +0
			// here.
			if (bits == 0 || distance < bestDistance || (distance == bestDistance && (bits & 1u) == 0 && (bestBits & 1u)))
			{
				best = h;
				bestBits = bits;
			}
		}
		// The sign of a zero result is taken from v, so a tiny negative input yields -0.
		return (best == 0.0 && std::signbit(v)) ? -0.0 : best;
	}
}

TEST_F(GlAgreement, IntegerStoresEqualTheCpuForEveryFloat)
{
	// The hard values add NaN, infinities and values beyond 32 bits, which all store as the low
	// bits of -2^31.
	std::vector<float> values = kHardValues;
	// Just below and at each half up to 8 bits and past them; odd integers from 2^23 up.
	for (float half = 0.5f; half < 300.0f; half += 1.0f)
		for (float v : {half, std::nextafter(half, 0.0f), std::nextafter(half, 1e9f)})
		{
			// Each half from 0.5 to 299.5 is taken with its float neighbours on both sides, in
			// both signs: 1800 values, where a half and the float just below it must round to
			// different integers.
			values.push_back(v);
			values.push_back(-v);
		}
	// From 2^23 up, floats are spaced by 1, so these odd integers are exact. A rounding that adds
	// 0.5 in float would carry 8388609 to the tie 8388609.5 and then to 8388610.
	for (float odd = 8388609.0f; odd < 8388640.0f; odd += 2.0f)
		values.push_back(odd);
	// 32767.5 rounds to 32768, stored as -32768 in int16. -32768.5 rounds to -32769, stored as
	// 32767. 65535.5 rounds to 65536, which uint16 stores as 0.
	for (float v : {16777215.0f, 33554430.0f, 32767.5f, -32768.5f, 65535.5f, -32767.49998f})
		values.push_back(v);
	expectIntegerStores<std::uint8_t>(values);
	expectIntegerStores<std::int8_t>(values);
	expectIntegerStores<std::int16_t>(values);
	expectIntegerStores<std::uint16_t>(values);
}

TEST_F(GlAgreement, HalfFloatStoresRoundToNearestEvenAndOverflowToInfinity)
{
	// 65504 is the largest finite half and 65520 the midpoint to the next step, so 65519.996 must
	// stay finite while 65520 becomes infinity. 5.9604645e-8 is the smallest subnormal, 2^-24, and
	// the values near half of it test ties into zero.
	std::vector<float> values = {0.0f, -0.0f, 1.0f, 65504.0f, 65505.0f, 65519.996f, 65520.0f, -65520.0f, 70000.0f, 1e30f,
	                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
	                             std::nanf(""), 5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f, 1e-10f, 6.097555e-5f,
	                             6.1035156e-5f};
	// Ties and their neighbours: the midpoints between consecutive halves of several binades.
	for (unsigned bits : {0x0001u, 0x0002u, 0x03ffu, 0x0400u, 0x3c00u, 0x3c01u, 0x4000u, 0x5000u, 0x7bfeu, 0x8401u, 0xbc00u})
	{
		// The midpoint of two adjacent halves has at most 12 significant bits, so it is exact in
		// float. Its three float neighbours check values that must round away from the tie. 0x03ff
		// to 0x0400 crosses from subnormals to normals, and 0x7bfe ends at the largest finite
		// half.
		const float mid = float((halfValue(bits) + halfValue(bits + 1)) / 2.0);
		for (float v : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f), std::nextafter(mid, -1e9f)})
			values.push_back(v);
	}
	const int n = int(values.size());
	auto image = imageOf<float>(n, 1, 1, 1, std::vector<double>(values.begin(), values.end()));
	const auto expression = Input(image.get()) + 0.0;
	SharedImage gl(MemImage::create(ImageDescriptor(PixelType::HalfFloat, n, 1, 1, 1)));
	SharedImage cpu(MemImage::create(ImageDescriptor(PixelType::HalfFloat, n, 1, 1, 1)));
	Array<SharedImage> glOut(&gl);
	Array<SharedImage> cpuOut(&cpu);
	ASSERT_EQ(internal::assignExpression(glOut, expression), Assignment::Gl);
	ASSERT_EQ(internal::assignOnCpu(cpuOut, expression), Assignment::Cpu);
	for (int i = 0; i < n; ++i)
	{
		// The expression adds 0: -0 becomes +0.
		const double expected = nearestHalf(values[std::size_t(i)] + 0.0f);
		// GL and CPU are held to the same exact expectation.
		for (const SharedImage* out : {&gl, &cpu})
		{
			const double stored = sampleAt(*out, std::size_t(i));
			// Comparing sign bits as well makes a stored -0 fail where +0 is expected.
			const bool same = std::isnan(expected) ? std::isnan(stored)
			                                       : stored == expected && std::signbit(stored) == std::signbit(expected);
			EXPECT_TRUE(same) << (out == &gl ? "GL" : "CPU") << ", value " << values[std::size_t(i)] << ": stored " << stored
			                  << ", nearest half " << expected;
		}
	}
}

TEST_F(GlAgreement, NaNMagnitudesPassTheFloorOfLogCompressionOnBothPaths)
{
	// max keeps its left operand when a comparison involves NaN: a NaN magnitude stays NaN, which
	// the float output keeps and the 8-bit store turns into 0.
	auto image = imageOf<float>(3, 1, 1, 1, {std::nan(""), 10.0, 0.0});
	// At -1.0 the mask lets the zero magnitude through, as its masked value 1, rather than the
	// outside branch's 0, shows below.
	image->setMask(std::make_shared<IntensityMask>(PixelType::Float, -1.0));
	const LogSettings s;
	MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
	const auto db = decibels(abs(Input(image.get())), s);
	const auto masked = select(maskLeaf > 0, normalised(db, s), Scalar<double>(0.0));
	// The same trees run twice: first on this thread, which holds the fixture's context, then on a
	// fresh thread with no current context, where evaluation falls back to the CPU.
	for (const bool onGl : {true, false})
	{
		std::unique_ptr<SharedImage> decibelImage;
		std::unique_ptr<SharedImage> maskedImage;
		if (onGl)
		{
			decibelImage = evaluateIntoNewImage<float>(db);
			maskedImage = evaluateIntoNewImage<unsigned char>(masked);
			// Proves the first pass really ran on GL.
			ASSERT_TRUE(GL::hasGlImage(*decibelImage) && GL::hasGlImage(*maskedImage));
		}
		else
			std::thread([&] {
				decibelImage = evaluateIntoNewImage<float>(db);
				maskedImage = evaluateIntoNewImage<unsigned char>(masked);
			}).join();
		const std::string path = onGl ? "GL" : "CPU";
		EXPECT_TRUE(std::isnan(sampleAt(*decibelImage, 0))) << path;
		EXPECT_NEAR(sampleAt(*decibelImage, 1), referenceDecibels(10.0, s), 1e-4) << path;
		// A zero magnitude gives the decibel floor, -50 with these settings, on both paths.
		EXPECT_EQ(sampleAt(*decibelImage, 2), -50.0) << path;
		EXPECT_EQ(sampleAt(*maskedImage, 0), 0.0) << path;
		EXPECT_EQ(sampleAt(*maskedImage, 1), double(referenceUInt8(referenceNormalised(10.0, s)))) << path;
		EXPECT_EQ(sampleAt(*maskedImage, 2), 1.0) << path;
	}
}
