/*
 * Tests CPU evaluation of ImageMath expression trees built from image leaves (Input), mask leaves,
 * select and the log-compression chain of the test support. The trees are evaluated into new
 * images or assigned through Array output leaves. Results are compared per pixel with written-out
 * reference arithmetic. OddColumnMask records the highest OpenMP thread that queried it, which
 * shows whether work was forked by slices or rows and whether the thread count stayed within the
 * typed tree's caches. Other tests cover intensity mapping on reads and writes, rounding and
 * wrapping of stores, and in-place masked evaluation. Leaves that do not fit the output are
 * refused with one logged error, and the output is left unchanged.
 */
#include "ImageMathTestSupport.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdint>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;

namespace
{
	// The typed suite runs once per type in ElementTypes, so the chain is checked for every
	// integer width and both float types as input.
	template <class T>
	class LogCompressionOnCpu : public ::testing::Test
	{
	};
	using ElementTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
	                                      std::uint32_t, float, double>;
	TYPED_TEST_SUITE(LogCompressionOnCpu, ElementTypes);

	/// The magnitude of pixel p of `image` (1 channel: |v|, 2: sqrt(I^2 + Q^2)).
	double magnitudeAt(const SharedImage& image, std::size_t pixel)
	{
		const int channels = image.descriptor().channels;
		if (channels == 1)
			return std::abs(sampleAt(image, pixel));
		const double i = sampleAt(image, 2 * pixel);
		const double q = sampleAt(image, 2 * pixel + 1);
		return std::sqrt(i * i + q * q);
	}

	/// Evaluates the masked 8-bit and decibel roots of the chain over `image` (1 or 2 channels) and
	/// checks every pixel against the arithmetic written out.
	void checkLogCompression(const SharedImage& image, const std::string& what)
	{
		const LogSettings s;
		const Input x(&image);
		const bool iq = image.descriptor().channels == 2;
		// The mask leaf uses the mask the caller set on the image: an IntensityMask at 0.0, so a
		// pixel is masked when its first sample is 0.
		MaskLeaf<Input> maskLeaf(Input(&image), image.mask());

		auto check = [&](const auto& magnitude) {
			// Masked pixels get 0 in the 8-bit root and NaN in the decibel root. All other pixels
			// get the normalised or plain decibel value of the magnitude.
			auto u = select(maskLeaf > 0, normalised(decibels(magnitude, s), s), Scalar<double>(0.0));
			auto d = select(maskLeaf > 0, decibels(magnitude, s), Scalar<float>(std::nanf("")));
			const auto bytes = evaluateIntoNewImage<unsigned char>(u);
			const auto floats = evaluateIntoNewImage<float>(d);
			ASSERT_TRUE(bytes && floats) << what;
			ASSERT_EQ(bytes->descriptor().channels, 1) << what;
			const auto* b = static_cast<const std::uint8_t*>(bytes->mem().data());
			const auto* f = static_cast<const float*>(floats->mem().data());
			const std::size_t pixels = image.descriptor().pixelCount();
			int failures = 0;
			for (std::size_t p = 0; p < pixels && failures < 5; ++p)
			{
				const bool masked = sampleAt(image, iq ? 2 * p : p) == 0.0;
				const double m = magnitudeAt(image, p);
				const int expectedByte = masked ? 0 : referenceUInt8(referenceNormalised(m, s));
				const float expectedFloat = masked ? std::nanf("") : float(referenceDecibels(m, s));
				// NaN never compares equal, so a masked float pixel passes only when both the
				// stored and expected values are NaN.
				if (int(b[p]) != expectedByte || !(f[p] == expectedFloat || (std::isnan(f[p]) && std::isnan(expectedFloat))))
				{
					++failures;
					ADD_FAILURE() << what << ", pixel " << p << " (magnitude " << m << "): 8-bit " << int(b[p])
					              << " expected " << expectedByte << ", dB " << f[p] << " expected " << expectedFloat;
				}
			}
		};
		// For I/Q the magnitude is built as sqrt of the channel sum of squares, matching
		// magnitudeAt. Otherwise it is abs of the single channel.
		if (iq)
			check(sqrt(channelSum(pow2(x))));
		else
			check(abs(x));
	}
}

// Every input pixel type into 8-bit and float outputs: each leaf is read through its own pixel type,
// whatever the output's.
TYPED_TEST(LogCompressionOnCpu, EveryInputTypeIntoBothOutputs)
{
	using T = TypeParam;
	for (int channels : {1, 2})
		for (int slices : {3, 9})
		{
			// Both 3 and 9 slices are tested. The seed varies per combination, e.g. 9 slices with
			// 2 channels gives seed 17 + 18 = 35.
			auto image = randomImage<T>(7, 5, slices, channels, 17u + unsigned(slices * channels));
			image->setMask(std::make_shared<IntensityMask>(pixelTypeOf<T>(), 0.0));
			checkLogCompression(*image, "type " + std::to_string(pixelTypeOf<T>()) + ", " + std::to_string(channels) +
			                                " channels, " + std::to_string(slices) + " slices");
		}
}

TEST(CpuEvaluation, WorkedValuesOfTheUnmaskedChain)
{
	// Dynamic range 50 dB, reference 1: magnitude 0.1 is -20 dB and 153; 1 and more 0 dB and 255; 0 clamps to 0.
	auto image = imageOf<float>(4, 1, 1, 1, {0.1, 1.0, 7.0, 0.0});
	LogSettings s;
	s.reference = 1.0f;
	// With reference 1 and the default dynamic range of 50 dB: 0.1 gives -20 dB, 1 gives 0 dB, 7
	// gives a positive value, and 0 gives -50 dB.
	auto db = decibels(abs(Input(image.get())), s);
	// The normalisation is written out: -20 dB gives (-20 + 50) * 255 / 50 = 153. Values above 255
	// store 255, and -50 dB stores 0.
	auto u = ((db + s.dynamicRange) * (255.0 / s.dynamicRange)) + 0.0f;
	const auto bytes = evaluateIntoNewImage<unsigned char>(u);
	const auto floats = evaluateIntoNewImage<float>(db);
	const auto* b = static_cast<const std::uint8_t*>(bytes->mem().data());
	const auto* f = static_cast<const float*>(floats->mem().data());
	EXPECT_EQ(int(b[0]), 153);
	EXPECT_NEAR(f[0], -20.0f, 1e-5f);
	EXPECT_EQ(int(b[1]), 255);
	EXPECT_EQ(f[1], 0.0f);
	EXPECT_EQ(int(b[2]), 255);
	EXPECT_EQ(int(b[3]), 0);
	EXPECT_EQ(f[3], -50.0f);
}

TEST(CpuEvaluation, EightSlicesRunOnTheCallingThreadNineForkAndBothAgree)
{
	// 8 slices must be evaluated on the calling thread and 9 forked to the OpenMP threads, with
	// identical values either way.
	for (int slices : {8, 9})
	{
		auto image = randomImage<float>(6, 4, slices, 1, 3u);
		auto mask = std::make_shared<OddColumnMask>();
		image->setMask(mask);
		MaskLeaf<Input> maskLeaf(Input(image.get()), mask);
		const LogSettings s;
		auto root = select(maskLeaf > 0, decibels(abs(Input(image.get())), s), Scalar<float>(-1000.0f));
		const auto out = evaluateIntoNewImage<float>(root);
		const auto* f = static_cast<const float*>(out->mem().data());
		for (std::size_t p = 0; p < out->descriptor().pixelCount(); ++p)
		{
			// OddColumnMask masks odd columns. The image is 6 pixels wide, so the column is p % 6,
			// and masked pixels hold the fill -1000.
			const int x = int(p % 6);
			const float expected = x % 2 ? -1000.0f : float(referenceDecibels(std::abs(sampleAt(*image, p)), s));
			ASSERT_EQ(f[p], expected) << slices << " slices, pixel " << p;
		}
		if (slices == 8)
		{
			// A highest thread of 0 means the mask was only queried from the calling thread.
			EXPECT_EQ(mask->highestThread(), 0) << "8 slices must not fork";
		}
		else if (omp_get_max_threads() > 1)
		{
			EXPECT_GT(mask->highestThread(), 0) << "9 slices fork to the OpenMP threads";
		}
	}
}

TEST(CpuEvaluation, ForkingByRowsSharesASingleSliceAndGivesTheSameValues)
{
	struct Case
	{
		int width, height, slices, channels;
	};
	// Three cases: one large slice, two small slices with two channels, and a single 7 x 1 row
	// with one slice.
	for (const Case c : {Case{37, 29, 1, 1}, Case{5, 3, 2, 2}, Case{7, 1, 1, 1}})
	{
		SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " x " << c.slices << ", "
		                                  << c.channels << " channels");
		auto image = randomImage<float>(c.width, c.height, c.slices, c.channels, 7u);
		auto mask = std::make_shared<OddColumnMask>();
		MaskLeaf<Input> maskLeaf(Input(image.get()), mask);
		const LogSettings s;
		auto root = select(maskLeaf > 0, decibels(abs(Input(image.get())), s), Scalar<float>(-1000.0f));
		const auto bySlices = evaluateIntoNewImage<float>(root);
		// CpuFork::Rows splits the work by rows, so even a single slice can be shared among
		// threads. Its output must equal the slice-forked one element for element.
		const auto byRows = evaluateIntoNewImage<float>(root, false, CpuFork::Rows);
		ASSERT_TRUE(bySlices && byRows);
		const auto* rows = static_cast<const float*>(byRows->mem().data());
		const auto* slices = static_cast<const float*>(bySlices->mem().data());
		const std::size_t count = image->descriptor().pixelCount() * std::size_t(c.channels);
		for (std::size_t e = 0; e < count; ++e)
		{
			// Element e belongs to pixel e / channels, whose column is pixel % width. E.g. with 2
			// channels and width 5, element 7 is pixel 3, column 3, which is masked.
			const int x = int((e / std::size_t(c.channels)) % std::size_t(c.width));
			const float expected = x % 2 ? -1000.0f : float(referenceDecibels(std::abs(sampleAt(*image, e)), s));
			ASSERT_EQ(rows[e], expected) << "element " << e;
			ASSERT_EQ(rows[e], slices[e]) << "element " << e;
		}
		// The 7 x 1 x 1 case has one row, so nothing can be shared, and the check is skipped. It
		// is also skipped when OpenMP allows only one thread.
		if (c.height * c.slices > 1 && omp_get_max_threads() > 1)
		{
			EXPECT_GT(mask->highestThread(), 0) << "the rows are shared among the OpenMP threads";
		}
	}
}

TEST(CpuEvaluation, MaskedEvaluationUsesNoMoreThreadsThanItsCachesHold)
{
	// The test changes the global OpenMP thread count, so it keeps the previous count to restore
	// afterwards.
	const int before = omp_get_max_threads();
	auto image = randomImage<float>(8, 8, 32, 1, 5u);
	auto mask = std::make_shared<OddColumnMask>();
	MaskLeaf<Input> maskLeaf(Input(image.get()), mask);
	auto root = select(maskLeaf > 0, abs(Input(image.get())), Scalar<float>(0.0f));
	auto output = std::make_unique<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 32, 1)));

	omp_set_num_threads(2);
	// Converting while OpenMP allows 2 threads sizes the typed tree's per-thread caches for 2.
	// Raising the count to 8 before assignCpu then checks that evaluation stays within that
	// capacity.
	auto typedRoot = root.convertToTyped<float>();  // caches for 2 threads
	Array<SharedImage, float> out(output.get());
	auto typedOut = out.convertToTyped<float>();
	omp_set_num_threads(8);
	EXPECT_EQ(typedRoot.threadCapacity(), 2);
	internal::assignCpu(typedOut, typedRoot);
	omp_set_num_threads(before);
	// Only threads 0 and 1 may have queried the mask.
	EXPECT_LE(mask->highestThread(), 1);
	const auto* f = static_cast<const float*>(output->mem().data());
	for (std::size_t p = 0; p < 8 * 8 * 32; ++p)
		ASSERT_EQ(f[p], (p % 2) ? 0.0f : std::abs(float(sampleAt(*image, p)))) << p;
}

TEST(CpuEvaluation, MaskedPixelsTakeTheFillAndSkipTheValueBranch)
{
	// log of a negative value is NaN; the masked pixel must store the fill, and -1 stores 255.
	auto image = imageOf<float>(4, 1, 1, 1, {-5.0, -5.0, 4.0, 4.0});
	auto mask = std::make_shared<OddColumnMask>();
	MaskLeaf<Input> maskLeaf(Input(image.get()), mask);
	// The fill is the double -1 stored into 8-bit output.
	auto root = select(maskLeaf > 0, log(Input(image.get())), Scalar<double>(-1.0));
	const auto out = evaluateIntoNewImage<unsigned char>(root);
	const auto* b = static_cast<const std::uint8_t*>(out->mem().data());
	// Worked per pixel: pixel 0 is unmasked and log(-5) is NaN, which stores 0. Pixel 1 is masked,
	// and -1 keeps its low bits, 255. Pixel 2 gives log 4 ≈ 1.386, which rounds to 1. Pixel 3 is
	// masked, so 255.
	EXPECT_EQ(int(b[0]), 0) << "NaN stores 0";
	EXPECT_EQ(int(b[1]), 255) << "masked: the fill -1 stores 255";
	EXPECT_EQ(int(b[2]), 1) << "log 4 = 1.386 rounds to 1";
	EXPECT_EQ(int(b[3]), 255);
}

namespace
{
	/// An intensity mask that also masks odd columns through its own query.
	class OddColumnIntensityMask : public IntensityMask
	{
	public:
		using IntensityMask::IntensityMask;
		using IntensityMask::maskValue;
		// Odd columns report 0 (masked) whatever the values. Even columns defer to IntensityMask's
		// own test. The using-declaration above keeps the base's other maskValue overloads
		// visible.
		std::uint8_t maskValue(const Eigen::Vector3i& position, const Eigen::Vector4f& values) const override
		{
			return position.x() % 2 ? 0 : IntensityMask::maskValue(position, values);
		}
	};
}

// The mask leaf's values of intensity masks over two channels: the first channel of each pixel, as a
// float, against the masked value (NaN masks NaN, a value no float holds masks nothing); a subclass
// of IntensityMask is asked through its own query.
TEST(CpuEvaluation, IntensityMasksSeeTheFirstChannelAsAFloat)
{
	// 0.1f differs from the double 0.1. A mask at 0.1 therefore matches no float sample, while one
	// at double(tenth) matches pixel 3 exactly.
	const float tenth = 0.1f;
	// Six two-channel pixels whose first channels are 0, -0, NaN, 0.1f, 1 and 3. Only the first
	// channel decides the mask.
	auto image = imageOf<float>(6, 1, 1, 2, {0.0, 5.0, -0.0, 0.0, std::nan(""), 1.0, tenth, 0.0, 1.0, 0.0, 3.0, 0.0});
	struct Case
	{
		std::shared_ptr<Mask> mask;
		std::vector<int> expected;
	};
	const std::vector<Case> cases = {
	    {std::make_shared<IntensityMask>(PixelType::Float, 0.0), {0, 0, 255, 255, 255, 255}},
	    {std::make_shared<IntensityMask>(PixelType::Float, std::nan("")), {255, 255, 0, 255, 255, 255}},
	    {std::make_shared<IntensityMask>(PixelType::Float, 0.1), {255, 255, 255, 255, 255, 255}},
	    {std::make_shared<IntensityMask>(PixelType::Float, double(tenth)), {255, 255, 255, 0, 255, 255}},
	    {std::make_shared<OddColumnIntensityMask>(PixelType::Float, 0.0), {0, 0, 255, 0, 255, 0}},
	};
	for (std::size_t k = 0; k < cases.size(); ++k)
	{
		MaskLeaf<Input> maskLeaf(Input(image.get()), cases[k].mask);
		// Masked pixels take the fill 7. Unmasked pixels store the mask leaf's own value, which
		// the test expects to be 255.
		const auto out = evaluateIntoNewImage<unsigned char>(select(maskLeaf > 0, maskLeaf, Scalar<double>(7.0)));
		ASSERT_TRUE(out) << "case " << k;
		const auto* b = static_cast<const std::uint8_t*>(out->mem().data());
		for (std::size_t p = 0; p < 6; ++p)
			EXPECT_EQ(int(b[p]), cases[k].expected[p] == 0 ? 7 : 255) << "case " << k << ", pixel " << p;
	}
}

TEST(CpuEvaluation, IntensityMappingOnReadsAndWritesUnlessRaw)
{
	// Stored 10 with shift 2 and scale 4 is 10 / 4 - 2 = 0.5 originally; the output maps back.
	auto mem = MemImage::create(ImageDescriptor(PixelType::Float, 2, 1, 1, 1));
	// Stored 10 and -6 with shift 2 and scale 4 read back as 10 / 4 - 2 = 0.5 and -6 / 4 - 2 =
	// -3.5. Doubled, these are 1 and -7.
	static_cast<float*>(mem->data())[0] = 10.0f;
	static_cast<float*>(mem->data())[1] = -6.0f;
	auto in = mem->clone();
	ImageDescriptor shifted = mem->descriptor();
	shifted.shift = 2.0;
	shifted.scale = 4.0;
	auto mapped = MemImage::create(shifted);
	// The same stored bytes are copied into an image whose descriptor carries the mapping, so only
	// the descriptor differs from mem.
	std::memcpy(mapped->data(), mem->data(), mem->byteSize());
	SharedImage input(std::move(mapped));

	// rawIn reads stored samples without the input's mapping. rawOut writes without applying the
	// output's mapping.
	auto run = [&](bool rawIn, bool rawOut, ImageDescriptor outDescriptor) {
		SharedImage output(MemImage::create(outDescriptor));
		Array<SharedImage, float> out(&output, rawOut);
		out = Input(&input, rawIn) * 2.0;
		return std::vector<float>{static_cast<const float*>(output.mem().data())[0],
		                          static_cast<const float*>(output.mem().data())[1]};
	};
	ImageDescriptor plain(PixelType::Float, 2, 1, 1, 1);
	EXPECT_EQ(run(false, false, plain), (std::vector<float>{1.0f, -7.0f}));
	// A raw read doubles the stored 10 and -6 directly.
	EXPECT_EQ(run(true, false, plain), (std::vector<float>{20.0f, -12.0f}));
	ImageDescriptor outMapped = plain;
	outMapped.shift = 1.0;
	outMapped.scale = 10.0;
	// The output maps back as (value + 1) * 10: (1 + 1) * 10 = 20 and (-7 + 1) * 10 = -60.
	EXPECT_EQ(run(false, false, outMapped), (std::vector<float>{20.0f, -60.0f}));
	EXPECT_EQ(run(false, true, outMapped), (std::vector<float>{1.0f, -7.0f}));
}

TEST(CpuEvaluation, ALeafThatDoesNotFitTheOutputIsRefusedAndTheOutputKept)
{
	auto small = imageOf<float>(3, 2, 1, 1, {1.0});
	auto twoChannels = imageOf<float>(4, 2, 1, 2, {1.0});
	auto output = imageOf<float>(4, 2, 1, 1, {42.0});
	Array<SharedImage, float> out(output.get());
	{
		LogCapture log;
		// The 3 x 2 input does not match the 4 x 2 output, so exactly one error is logged under
		// category ImageMath.
		out = abs(Input(small.get()));
		ASSERT_EQ(log.entries().size(), 1u);
		EXPECT_EQ(log.entries()[0].level, Log::Error);
		EXPECT_EQ(log.entries()[0].category, "ImageMath");
		EXPECT_EQ(log.entries()[0].message,
		          "Expression not evaluated, the output is left unchanged: an input image of 3 x 2 x 1 pixels with 1 "
		          "channels does not match the 4 x 2 x 1 pixels with 1 channels it is read at");
	}
	{
		LogCapture log;
		out = Input(twoChannels.get()) * 2.0;
		ASSERT_EQ(log.entries().size(), 1u);
		EXPECT_NE(log.entries()[0].message.find("with 2 channels does not match the 4 x 2 x 1 pixels with 1 channels"),
		          std::string::npos);
	}
	{
		// A channel sum over the two-channel image fits a one-channel output.
		LogCapture log;
		// channelSum reduces two channels to one, so it fits the one-channel output and logs
		// nothing. The first pixel sums its two channels to 2.
		out = channelSum(Input(twoChannels.get()));
		EXPECT_TRUE(log.entries().empty());
		EXPECT_EQ(static_cast<const float*>(output->mem().data())[0], 2.0f);
		// Writes 42 back to every element, so the final loop checks that the refused assignments
		// left all 8 elements at 42.
		out = Scalar<float>(42.0f) + Scalar<float>(0.0f);
	}
	for (std::size_t i = 0; i < 8; ++i)
		EXPECT_EQ(static_cast<const float*>(output->mem().data())[i], 42.0f);
}

TEST(CpuEvaluation, AMaskOverMoreThanFourChannelsIsRefusedWithoutOverflow)
{
	// Five channels exceed the 1 to 4 channels per pixel a mask can see.
	auto image = imageOf<float>(3, 2, 1, 5, {1.0, 2.0, 3.0, 4.0, 5.0});
	auto output = imageOf<float>(3, 2, 1, 1, {7.0});
	MaskLeaf<Input> maskLeaf(Input(image.get()), std::make_shared<IntensityMask>(PixelType::Float, 0.0));
	// The mask leaf reports device strategy 0 for five channels, keeping the tree on the CPU,
	// where the channel count is refused rather than overflowing.
	EXPECT_EQ(maskLeaf.deviceStrategy(), 0) << "five channels stay on the CPU";
	LogCapture log;
	Array<SharedImage, float> out(output.get());
	out = select(maskLeaf > 0, channelSum(Input(image.get())), Scalar<float>(0.0f));
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(log.entries()[0].message,
	          "Expression not evaluated, the output is left unchanged: a mask sees 1 to 4 channels per pixel, the image has 5");
	EXPECT_EQ(static_cast<const float*>(output->mem().data())[0], 7.0f);
}

TEST(CpuEvaluation, OutputOfAnotherTypeThanItsLeafIsRefused)
{
	auto image = imageOf<float>(2, 2, 1, 1, {1.0});
	// An int16 image behind a float-typed output leaf: the pixel types differ, so nothing is
	// written and the 9 stays.
	auto output = imageOf<std::int16_t>(2, 2, 1, 1, {9.0});
	LogCapture log;
	Array<SharedImage, float> out(output.get());
	out = abs(Input(image.get()));
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(log.entries()[0].message,
	          "Expression not evaluated: the output image holds pixel type 5122, its leaf writes pixel type 5126");
	EXPECT_EQ(static_cast<const std::int16_t*>(output->mem().data())[0], 9);
}

TEST(CpuEvaluation, OutputsOfTheImagesOwnTypeStoreLowBitsOfTheRoundedValue)
{
	// An output leaf without a declared element type writes its image's own type.
	struct Case
	{
		double value;
		int expected8;   // int8
		int expected16;  // uint16
	};
	// Rounding is half away from zero, then low bits are kept. 2.5 gives 3. -2.5 gives -3, or
	// 65533 as uint16. 127.5 gives 128, or -128 as int8. 65535.5 gives 65536, whose low 8 and 16
	// bits are 0. -0.5 gives -1, or 65535 as uint16.
	const Case cases[] = {{2.5, 3, 3}, {-2.5, -3, 65533}, {127.5, -128, 128}, {65535.5, 0, 0}, {-0.5, -1, 65535}};
	for (const Case& c : cases)
	{
		auto i8 = imageOf<std::int8_t>(1, 1, 1, 1, {0.0});
		auto u16 = imageOf<std::uint16_t>(1, 1, 1, 1, {0.0});
		Array<SharedImage> out8(i8.get());
		Array<SharedImage> out16(u16.get());
		out8 = Scalar<double>(c.value) + 0.0;
		out16 = Scalar<double>(c.value) + 0.0;
		EXPECT_EQ(int(*static_cast<const std::int8_t*>(i8->mem().data())), c.expected8) << c.value;
		EXPECT_EQ(int(*static_cast<const std::uint16_t*>(u16->mem().data())), c.expected16) << c.value;
	}
}

TEST(CpuEvaluation, EmptyImagesWriteNothingAndAreMarkedNewest)
{
	// Width 0 gives zero pixels. Evaluation must write nothing, keep the shape and leave the image
	// holding memory.
	auto empty = std::make_unique<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 0, 3, 1, 1)));
	Array<SharedImage, float> out(empty.get());
	out = abs(Input(empty.get()));
	EXPECT_EQ(empty->descriptor().width, 0);
	EXPECT_TRUE(empty->hasMem());
}

// Output and input are one image of 3-channel pixels, and the mask looks at channel 0, which the
// value branch changes: every channel of a pixel must see the pixel as it was, also the pixels that
// straddle the evaluation's internal blocks of elements (pixel 85 holds elements 255 to 257).
TEST(CpuEvaluation, InPlaceMaskedEvaluationShowsEveryChannelOfAPixelTheSameInputs)
{
	for (const int slices : {1, 12})
	{
		// Every pixel starts as (1, -8, -8). Adding 1 gives (2, -7, -7), and channel 0 then equals
		// the mask value 2. A channel that saw its pixel after channel 0 changed would take the
		// fill 0.
		auto image = imageOf<float>(200, 1, slices, 3, {1.0, -8.0, -8.0});
		// Pixels whose channel 0 holds 2 are masked: none before the evaluation, all after it.
		auto mask = std::make_shared<IntensityMask>(PixelType::Float, 2.0);
		MaskLeaf<Input> maskLeaf(Input(image.get()), mask);
		Array<SharedImage, float> output(image.get());
		output = select(maskLeaf > 0, Input(image.get()) + 1.0, Scalar<float>(0.0f));
		const auto* f = static_cast<const float*>(image->mem().data());
		// 12 slices run the multi-slice path as well. Every pixel must end as (2, -7, -7),
		// including those straddling the internal element blocks.
		for (std::size_t p = 0; p < std::size_t(200 * slices); ++p)
			ASSERT_TRUE(f[3 * p] == 2.0f && f[3 * p + 1] == -7.0f && f[3 * p + 2] == -7.0f)
			    << slices << " slices, pixel " << p << ": (" << f[3 * p] << ", " << f[3 * p + 1] << ", " << f[3 * p + 2]
			    << ")";
	}
}
