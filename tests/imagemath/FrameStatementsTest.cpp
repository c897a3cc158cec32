/*
 * Tests the frame statements scaledAdd (frame := frame + echoes * amplitude) and cappedNoise,
 * assigned through Array output leaves onto the frame itself, for every output pixel type.
 * Expected stored samples are worked out with storedValue, which mirrors rounding half away from
 * zero, keeping low bits and half-float conversion. Values are mapped back with stored / scale -
 * shift on reads and (value + shift) * scale on writes unless the output leaf is raw. Inputs of
 * another shape are refused with one logged error and the frame kept. The trees' device strategy
 * and their structure are checked through their accessors.
 */
#include "FrameStatementsSupport.h"

#include <gtest/gtest.h>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;

namespace
{
	/// One scaled-add case: frame := frame + echoes * amplitude.
	struct ScaledAddCase
	{
		// The frame is both an input and the output, so its type also decides how results are
		// stored.
		int frameType;
		int echoType;
		float amplitude;
		double frameShift = 0.0;
		double frameScale = 1.0;
		double echoShift = 0.0;
		double echoScale = 1.0;
		/// The output leaf stores values without the frame's mapping.
		bool rawOutput = false;
		// Two channels by default, so interleaved elements are exercised.
		int channels = 2;
	};

	std::string describe(const ScaledAddCase& c)
	{
		return "frame " + std::to_string(c.frameType) + ", echoes " + std::to_string(c.echoType) + ", amplitude " +
		       std::to_string(c.amplitude) + (c.frameScale != 1.0 ? ", mapped" : "") + (c.rawOutput ? ", raw" : "") +
		       ", " + std::to_string(c.channels) + " channels";
	}

	// Each type gets four cases: plain, both images mapped with a negative amplitude, amplitude
	// zero, and a mapped frame written through a raw output. Four mixed-type cases follow.
	std::vector<ScaledAddCase> scaledAddCases()
	{
		std::vector<ScaledAddCase> cases;
		for (int type : allPixelTypes())
		{
			cases.push_back({type, type, 0.75f});
			// Frame shift 3 and scale 0.5, echo shift -1 and scale 2. A stored frame sample of 10
			// reads as 10 / 0.5 - 3 = 17.
			cases.push_back({type, type, -1.25f, 3.0, 0.5, -1.0, 2.0});
			cases.push_back({type, type, 0.0f});
			cases.push_back({type, type, 2.0f, 3.0, 0.5, 0.0, 1.0, true});
		}
		// Echoes of another type than the frame are read through their own type.
		cases.push_back({PixelType::Int16, PixelType::Float, 0.5f});
		cases.push_back({PixelType::Float, PixelType::Int16, 0.5f});
		cases.push_back({PixelType::UInt8, PixelType::HalfFloat, 0.5f});
		cases.push_back({PixelType::HalfFloat, PixelType::UInt16, 0.01f});
		return cases;
	}

	/// The frame's stored samples after the statement, worked out per element.
	std::vector<double> expectedScaledAdd(const ScaledAddCase& c, const std::vector<double>& frame,
	                                      const std::vector<double>& echoes)
	{
		std::vector<double> expected(frame.size());
		for (std::size_t e = 0; e < frame.size(); ++e)
		{
			// Inputs as the images hold them (floats and half floats rounded on creation).
			const double f = storedValue(c.frameType, frame[e]);
			const double x = storedValue(c.echoType, echoes[e]);
			// Both inputs are mapped back from their stored form, then combined in double. E.g.
			// amplitude -1.25 with echo stored 4 reads 4 / 2 + 1 = 3 and adds -3.75.
			const double v = double(c.amplitude) * (x / c.echoScale - c.echoShift) + (f / c.frameScale - c.frameShift);
			// Unless the output is raw, the sum is mapped into the frame's stored form.
			// storedValue then rounds and wraps it as the store does.
			expected[e] = storedValue(c.frameType, c.rawOutput ? v : (v + c.frameShift) * c.frameScale);
		}
		return expected;
	}
}

TEST(ScaledAdd, EveryPixelTypeOnTheCpu)
{
	const int w = 5;
	const int h = 3;
	const int s = 2;
	for (const ScaledAddCase& c : scaledAddCases())
	{
		// 5 x 3 x 2 pixels with 2 channels give 60 elements.
		const std::size_t n = std::size_t(w) * h * s * c.channels;
		// Different seeds keep frame and echo samples apart. samplesOfType makes every 7th element
		// 0.
		const std::vector<double> frameValues = samplesOfType(c.frameType, n, 1u);
		const std::vector<double> echoValues = samplesOfType(c.echoType, n, 2u);
		auto frame = imageOfType(c.frameType, w, h, s, c.channels, frameValues, c.frameShift, c.frameScale);
		auto echoes = imageOfType(c.echoType, w, h, s, c.channels, echoValues, c.echoShift, c.echoScale);
		// The output leaf is the frame itself, so the statement updates the frame in place.
		Array<SharedImage> output(frame.get(), c.rawOutput);
		output = scaledAdd(*frame, *echoes, c.amplitude);
		const std::vector<double> expected = expectedScaledAdd(c, frameValues, echoValues);
		for (std::size_t e = 0; e < n; ++e)
			ASSERT_EQ(sampleAt(*frame, e), expected[e]) << describe(c) << ", element " << e;
		// The echoes are only read.
		for (std::size_t e = 0; e < n; ++e)
			ASSERT_EQ(sampleAt(*echoes, e), storedValue(c.echoType, echoValues[e])) << describe(c);
	}
}

// With amplitude zero and no mapping, the frame must be unchanged byte for byte, for every type
// including half floats.
TEST(ScaledAdd, AmplitudeZeroLeavesAnUnmappedFrameAsItWas)
{
	for (int type : allPixelTypes())
	{
		const std::vector<double> values = samplesOfType(type, 4 * 3 * 9, 3u);
		auto frame = imageOfType(type, 4, 3, 9, 1, values);
		auto echoes = imageOfType(PixelType::Float, 4, 3, 9, 1, samplesOfType(PixelType::Float, 4 * 3 * 9, 4u));
		const auto before = frame->mem().clone();
		Array<SharedImage>(frame.get()) = scaledAdd(*frame, *echoes, 0.0f);
		EXPECT_TRUE(frame->mem() == *before) << "pixel type " << type;
	}
}

TEST(ScaledAdd, EchoesOfAnotherShapeAreRefusedAndTheFrameKept)
{
	auto frame = imageOfType(PixelType::Int16, 5, 3, 1, 1, {7.0, 7.0, 7.0, 7.0, 7.0});
	// The echoes are 4 pixels wide against a frame of 5, so the statement is refused and the first
	// sample stays 7.
	auto echoes = imageOfType(PixelType::Float, 4, 3, 1, 1, {1.0});
	LogCapture log;
	Array<SharedImage>(frame.get()) = scaledAdd(*frame, *echoes, 1.0f);
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(log.entries()[0].message,
	          "Expression not evaluated, the output is left unchanged: an input image of 4 x 3 x 1 pixels with 1 "
	          "channels does not match the 5 x 3 x 1 pixels with 1 channels it is read at");
	EXPECT_EQ(sampleAt(*frame, 0), 7.0);
}

TEST(FrameStatements, DeviceStrategyAndQueriesOfTheTrees)
{
	struct Case
	{
		int frameType;
		int echoType;
		int channels;
		int expected;
	};
	// Expected strategy 1 for the 8- and 16-bit integer, float and half-float pairs of up to 4
	// channels. Expected 0 once a 32-bit integer, a double or a fifth channel is involved.
	const Case cases[] = {{PixelType::Int16, PixelType::Float, 1, 1},     {PixelType::Float, PixelType::Float, 4, 1},
	                      {PixelType::HalfFloat, PixelType::UInt8, 2, 1}, {PixelType::Int8, PixelType::UInt16, 1, 1},
	                      {PixelType::Int32, PixelType::Float, 1, 0},     {PixelType::Float, PixelType::UInt32, 1, 0},
	                      {PixelType::Double, PixelType::Double, 1, 0},   {PixelType::Float, PixelType::Float, 5, 0}};
	for (const Case& c : cases)
	{
		// No values are given, so the samples are not filled. Only the descriptors matter here.
		auto frame = imageOfType(c.frameType, 3, 2, 1, c.channels, {});
		auto echoes = imageOfType(c.echoType, 3, 2, 1, c.channels, {});
		const ScaledAdd sum = scaledAdd(*frame, *echoes, 2.0f);
		EXPECT_EQ(sum.deviceStrategy(), c.expected) << c.frameType << " + " << c.echoType << ", " << c.channels;
		EXPECT_EQ(sum.numImages(), 1);
		EXPECT_EQ(sum.imgDesc().pixelType, c.frameType);
		EXPECT_EQ(sum.imgDesc().channels, c.channels);
		// The typed tree computes in double and keeps the cap.
		const auto typed = sum.convertToTyped<float>();
		EXPECT_EQ(typed.imgDesc().pixelType, PixelType::Double);
		EXPECT_EQ(typed.deviceStrategy(), 0) << "typed leaves report 0";
		EXPECT_EQ(cappedNoise(*frame, NoiseType::Gaussian, 0.0f, 1.0f, 1).deviceStrategy(), 1);
	}
	auto frame = imageOfType(PixelType::Float, 3, 2, 1, 1, {});
	auto echoes = imageOfType(PixelType::Float, 3, 2, 1, 1, {});
	const ScaledAdd sum = scaledAdd(*frame, *echoes, 2.0f);
	// Accessors: the sum's rhs is the wrapper, whose operand is the product over the echoes.
	const auto* wrapper = dynamic_cast<const internal::UnaryWrapperBase*>(&sum.rhs()->exprInterface());
	ASSERT_NE(wrapper, nullptr);
	const auto& product = dynamic_cast<const internal::BinaryOpBase&>(wrapper->operand()->exprInterface());
	EXPECT_EQ(dynamic_cast<const internal::ArrayGlBase*>(product.lhs())->leafImage(), echoes.get());
	EXPECT_EQ(dynamic_cast<const Scalar<float>&>(product.rhs()->exprInterface()).value, 2.0f);
	// The non-const operand accessor must return the same pointer as the const one.
	auto& mutableWrapper = const_cast<internal::UnaryWrapperBase&>(*wrapper);
	EXPECT_EQ(mutableWrapper.operand(), wrapper->operand());
	EXPECT_EQ(dynamic_cast<const internal::ArrayGlBase*>(sum.lhs())->leafImage(), frame.get());
}

TEST(NoiseStatement, StoresTheNoiseThroughTheOutputsMappingUnlessRaw)
{
	// Uniform noise with a = b is the constant a. Each output type gets (a + shift) * scale, rounded
	// and wrapped like every store, or a itself through a raw output leaf.
	const double shift = 0.5;
	const double scale = 2.0;
	for (int type : allPixelTypes())
		for (float a : {0.0f, 2.25f, 300.0f, -1.0f, -2.75f})
			for (bool raw : {false, true})
			{
				auto frame = imageOfType(type, 3, 2, 2, 1, {9.0}, shift, scale);
				Array<SharedImage> output(frame.get(), raw);
				output = cappedNoise(*frame, NoiseType::Uniform, a, a, 17);
				const double expected = storedValue(type, raw ? double(a) : (double(a) + shift) * scale);
				for (std::size_t e = 0; e < 12; ++e)
					ASSERT_EQ(sampleAt(*frame, e), expected)
					    << "pixel type " << type << ", a " << a << (raw ? ", raw" : "") << ", element " << e;
			}
}

TEST(NoiseStatement, ZeroAmplitudeWritesTheStoredFormOfZero)
{
	for (int type : allPixelTypes())
	{
		// Both noise parameters 0 give the value 0. Through shift 0.25 and scale 2 it is stored as
		// 0.5, which integer types round to 1.
		auto frame = imageOfType(type, 4, 3, 1, 1, samplesOfType(type, 12, 5u), 0.25, 2.0);
		Array<SharedImage>(frame.get()) = cappedNoise(*frame, NoiseType::Gaussian, 0.0f, 0.0f, 8);
		for (std::size_t e = 0; e < 12; ++e)
			ASSERT_EQ(sampleAt(*frame, e), storedValue(type, 0.5)) << "pixel type " << type;
	}
}

TEST(NoiseStatement, HalfFloatFramesTakeTheFloatValues)
{
	auto half = imageOfType(PixelType::HalfFloat, 16, 8, 1, 2, {});
	auto single = imageOfType(PixelType::Float, 16, 8, 1, 2, {});
	// Same seed and parameters for both frames: each half sample must be the nearest half to the
	// float frame's value.
	Array<SharedImage>(half.get()) = cappedNoise(*half, NoiseType::Gaussian, 10.0f, 3.0f, 21);
	Array<SharedImage>(single.get()) = cappedNoise(*single, NoiseType::Gaussian, 10.0f, 3.0f, 21);
	for (std::size_t e = 0; e < 16 * 8 * 2; ++e)
		ASSERT_EQ(static_cast<const std::uint16_t*>(half->mem().data())[e],
		          Velquari::Testing::nearestHalf(sampleAt(*single, e)))
		    << "element " << e;
}

TEST(NoiseStatement, ANoiseOfAnotherShapeIsRefused)
{
	auto frame = imageOfType(PixelType::Float, 4, 3, 1, 1, {5.0});
	auto other = imageOfType(PixelType::Float, 4, 3, 1, 2, {});
	LogCapture log;
	// The noise is shaped by a two-channel image while the frame has one channel, so the statement
	// is refused and the frame keeps 5.
	Array<SharedImage>(frame.get()) = cappedNoise(*other, NoiseType::Gaussian, 0.0f, 1.0f, 1);
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(log.entries()[0].message,
	          "Expression not evaluated, the output is left unchanged: noise of 4 x 3 x 1 pixels with 2 channels does "
	          "not match the 4 x 3 x 1 pixels with 1 channels it is read at");
	EXPECT_EQ(sampleAt(*frame, 0), 5.0);
}
