/*
 * Checks the noise expression against the reference generator of NoiseReference.h, which
 * recomputes each element's hash and Box-Muller value apart from the code under test. Most tests
 * go through noiseImage, which evaluates cappedNoise on the CPU into a new double image of its own
 * shape. They then read the raw samples through doubles and compare them either one by one with
 * the reference at the index Ref::index gives, or in bulk through moments. Further tests cover the
 * leaf's fields and strides, thread and slice independence, destruction through both interfaces
 * and a leaf without shape.
 */
#include "ImageMathTestSupport.h"
#include "NoiseReference.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <numeric>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;
namespace Ref = Velquari::ImageMath::Testing::NoiseReference;

namespace
{
	// Wraps a new MemImage of the given pixel type, width, height, slice count and channel count
	// in a SharedImage; used as an evaluation target and as a shape source for makeNoise.
	std::unique_ptr<SharedImage> blank(int pixelType, int w, int h, int s, int channels)
	{
		return std::make_unique<SharedImage>(MemImage::create(ImageDescriptor(pixelType, w, h, s, channels)));
	}

	/// The noise statement evaluated on the CPU into a new double image shaped w x h x s x channels.
	std::unique_ptr<SharedImage> noiseImage(int w, int h, int s, int channels, NoiseType type, float a, float b, int seed)
	{
		auto image = blank(PixelType::Double, w, h, s, channels);
		// The image serves twice: cappedNoise takes its shape from it, and assigning through the
		// Array wrapper evaluates the expression into its memory, so noise and target agree in
		// shape.
		Array<SharedImage>(image.get()) = cappedNoise(*image, type, a, b, seed);
		return image;
	}

	// Reads the memory as doubles, so it is meant only for images of PixelType::Double such as
	// those noiseImage makes.
	const double* doubles(const SharedImage& image) { return static_cast<const double*>(image.mem().data()); }

	// Sample mean and standard deviation, returned together by moments.
	struct Moments
	{
		double mean = 0.0;
		double deviation = 0.0;
	};
	// Visits first, first + step, first + 2 step, ... below n; with n = 6, step 2 and first 1 it
	// reads v[1], v[3] and v[5], count 3. Step 2 with first 0 or 1 selects one channel of an
	// interleaved two-channel image. The deviation divides by count - 1, so at least two elements
	// must be visited.
	Moments moments(const double* v, std::size_t n, std::size_t step = 1, std::size_t first = 0)
	{
		double sum = 0.0;
		double squares = 0.0;
		std::size_t count = 0;
		// count advances in the loop header together with k, so after the loop it holds the number
		// of visited elements.
		for (std::size_t k = first; k < n; k += step, ++count)
			sum += v[k];
		const double mean = sum / double(count);
		// A second pass about the finished mean avoids the cancellation of a sum-of-squares
		// formula when the mean is large, such as 400 in the Poisson test.
		for (std::size_t k = first; k < n; k += step)
			squares += (v[k] - mean) * (v[k] - mean);
		return {mean, std::sqrt(squares / double(count - 1))};
	}
}

TEST(Noise, KnownAnswersOfSeedZero)
{
	// Independent of the code under test: the reference generator gives the published values.
	ASSERT_EQ(Ref::seedHash(0), 129708002u);
	// Elements 0 and 1 form the first Box-Muller pair, so the Gaussian values below are the cosine
	// and sine built from these two hashes.
	ASSERT_EQ(Ref::elementHash(0, Ref::seedHash(0)), 2359566543u);
	ASSERT_EQ(Ref::elementHash(1, Ref::seedHash(0)), 4031576405u);
	ASSERT_NEAR(Ref::gaussian(0, Ref::seedHash(0)), 1.014250, 5e-6);
	ASSERT_NEAR(Ref::gaussian(1, Ref::seedHash(0)), -0.411373, 5e-6);

	// The 1 x 1 two-channel image is only a shape for makeNoise; the check is that the leaf's seed
	// hash equals the reference's for seed 0.
	auto shape = blank(PixelType::Float, 1, 1, 1, 2);
	const auto noise = makeNoise(*shape, NoiseType::Gaussian, 0.0f, 1.0f, 0);
	EXPECT_EQ(noise.seedHash, 129708002u);
	// Uniform on [0, 1] yields u(h) exactly: the element hashes, to float precision.
	const auto uniform = noiseImage(1, 1, 1, 2, NoiseType::Uniform, 0.0f, 1.0f, 0);
	// EXPECT_EQ, not NEAR: with a = 0 and b = 1 the uniform scaling leaves u unchanged, so the
	// sample must equal the float-rounded hash over 2^32 exactly.
	EXPECT_EQ(doubles(*uniform)[0], double(2359566543.0f) / 4294967296.0);
	EXPECT_EQ(doubles(*uniform)[1], double(4031576405.0f) / 4294967296.0);
	const auto gaussian = noiseImage(1, 1, 1, 2, NoiseType::Gaussian, 0.0f, 1.0f, 0);
	EXPECT_NEAR(doubles(*gaussian)[0], 1.014250, 5e-6);
	EXPECT_NEAR(doubles(*gaussian)[1], -0.411373, 5e-6);
}

TEST(Noise, TheLeafTakesItsShapeParametersAndStridesFromTheImage)
{
	// Int16 and three channels only need to come back through imgDesc; the second descriptor is
	// counted by numImages but shapes nothing.
	auto shape = blank(PixelType::Int16, 5, 4, 3, 3);
	std::vector<ImageDescriptor> descriptors = {shape->descriptor(), ImageDescriptor(PixelType::Float, 1, 1)};
	// The noise type is given as the raw value 2, read back as PoissonApprox; the negative seed -7
	// is hashed through its unsigned 32-bit form, as Ref::seedHash does.
	const Noise<const SharedImage> noise(std::move(descriptors), 2, Scalar<float>(1.5f), Scalar<float>(-2.0f), -7);
	EXPECT_TRUE(descriptors.empty()) << "the constructor takes the descriptors over";
	EXPECT_EQ(noise.paramA.value, 1.5f);
	EXPECT_EQ(noise.paramB.value, -2.0f);
	EXPECT_EQ(noise.paramA.name, "uninitialized");
	EXPECT_EQ(noise.noiseType, NoiseType::PoissonApprox);
	EXPECT_EQ(noise.seed, -7);
	EXPECT_EQ(noise.seedHash, Ref::seedHash(-7));
	// Three channels round up to four: x stride 4, y stride 4 W, z stride 4 W H, channel stride 1.
	const std::array<std::uint32_t, 4> strides = {4u, 20u, 80u, 1u};
	EXPECT_EQ(noise.strides, strides);
	EXPECT_EQ(noise.numImages(), 2);
	// deviceStrategy reports the 2 passed to the constructor.
	EXPECT_EQ(noise.deviceStrategy(), 2);
	const ImageDescriptor d = noise.imgDesc();
	EXPECT_EQ(d.pixelType, PixelType::Int16);
	EXPECT_EQ(d.width, 5);
	EXPECT_EQ(d.slices, 3);
	EXPECT_EQ(d.channels, 3);

	// A copy keeps the seed hash, the strides and both descriptors.
	const Noise<const SharedImage> copy(noise);
	EXPECT_EQ(copy.seedHash, noise.seedHash);
	EXPECT_EQ(copy.strides, noise.strides);
	EXPECT_EQ(copy.descriptors.size(), 2u);
	// capDeviceStrategy lowers the strategy to 1, and the cap must survive convertToTyped into the
	// typed tree.
	const auto typed = capDeviceStrategy(noise, 1).convertToTyped<float>();
	EXPECT_EQ(typed.deviceStrategy(), 1) << "the typed tree keeps the cap";
}

// The comparison loop walks z, y, x and then c innermost, so e runs through the interleaved memory
// in order while Ref::index maps the same position to its hash index with the channel count padded
// to even: with three channels each pixel spans four indices and its index 3 is never read.
TEST(Noise, ElementIndicesForOneTwoThreeAndFourChannels)
{
	const int w = 3;
	const int h = 2;
	const int s = 2;
	const int seed = 12345;
	const std::uint64_t sh = Ref::seedHash(seed);
	for (int channels : {1, 2, 3, 4})
	{
		const auto uniform = noiseImage(w, h, s, channels, NoiseType::Uniform, 0.0f, 1.0f, seed);
		const auto gaussian = noiseImage(w, h, s, channels, NoiseType::Gaussian, 0.0f, 1.0f, seed);
		std::size_t e = 0;
		for (int z = 0; z < s; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int c = 0; c < channels; ++c, ++e)
					{
						const std::uint64_t i = Ref::index(x, y, z, c, w, h, channels);
						ASSERT_EQ(doubles(*uniform)[e], Ref::unit(Ref::elementHash(i, sh)))
						    << channels << " channels, element " << e;
						const double g = Ref::gaussian(i, sh);
						// The tolerance grows with the expected value's magnitude: 2e-5 near zero,
						// 4e-5 at |g| = 1.
						ASSERT_NEAR(doubles(*gaussian)[e], g, 2e-5 * (1.0 + std::abs(g)))
						    << channels << " channels, element " << e;
					}
	}
	// One channel: every pixel is the cosine of a pair of its own. Two: the cosine and the sine of one
	// pair. Three: x stride 4, channel 2 the cosine of the next pair.
	const auto one = noiseImage(2, 1, 1, 1, NoiseType::Gaussian, 0.0f, 1.0f, seed);
	// One channel pads to two, so pixel 1 is index 2, the cosine of pair (2, 3).
	EXPECT_NEAR(doubles(*one)[1], Ref::gaussian(2, sh), 2e-5);
	const auto two = noiseImage(2, 1, 1, 2, NoiseType::Gaussian, 0.0f, 1.0f, seed);
	// Element 3 is pixel 1, channel 1: index 2 + 1 = 3, the sine of pair (2, 3).
	EXPECT_NEAR(doubles(*two)[3], Ref::gaussian(3, sh), 2e-5);
	const auto three = noiseImage(2, 1, 1, 3, NoiseType::Gaussian, 0.0f, 1.0f, seed);
	// Element 2 is pixel 0, channel 2: index 2, a cosine; element 3 is pixel 1, channel 0: index
	// 4, since the x stride is 4.
	EXPECT_NEAR(doubles(*three)[2], Ref::gaussian(2, sh), 2e-5);
	EXPECT_NEAR(doubles(*three)[3], Ref::gaussian(4, sh), 2e-5);
}

TEST(Noise, GaussianStatistics)
{
	// 2 x 65536 samples: the mean within 5 standard errors, the deviation within 2 %, and the cosine
	// and sine of each pair uncorrelated.
	const float mean = 2.0f;
	const float deviation = 3.0f;
	// 256 x 128 x 2 = 65536 pixels of two channels, so n = 131072 samples and 65536 per channel;
	// for Gaussian noise a is the mean and b the deviation.
	const auto v = noiseImage(256, 128, 2, 2, NoiseType::Gaussian, mean, deviation, 99);
	const std::size_t n = v->descriptor().pixelCount() * 2;
	for (std::size_t channel : {0u, 1u})
	{
		const Moments m = moments(doubles(*v), n, 2, channel);
		// Standard error 3 / sqrt(65536) = 3 / 256, about 0.0117, so the mean may be off by up to
		// about 0.059.
		EXPECT_NEAR(m.mean, mean, 5.0 * deviation / std::sqrt(double(n / 2))) << "channel " << channel;
		EXPECT_NEAR(m.deviation, deviation, 0.02 * deviation) << "channel " << channel;
	}
	double products = 0.0;
	for (std::size_t k = 0; k < n; k += 2)
		products += (doubles(*v)[k] - mean) * (doubles(*v)[k + 1] - mean);
	// Normalised by the set variance 9, not the sample variance; the bound 5 / 256, about 0.0195,
	// is five standard errors of a correlation of independent samples.
	const double correlation = products / double(n / 2) / (double(deviation) * deviation);
	EXPECT_LT(std::abs(correlation), 5.0 / std::sqrt(double(n / 2)));
	// Neighbouring pairs are uncorrelated too.
	double neighbours = 0.0;
	// k + 2 < n keeps k + 2 in range; channel 0 of neighbouring pixels are the cosines of
	// consecutive pairs, giving n / 2 - 1 products.
	for (std::size_t k = 0; k + 2 < n; k += 2)
		neighbours += (doubles(*v)[k] - mean) * (doubles(*v)[k + 2] - mean);
	EXPECT_LT(std::abs(neighbours / double(n / 2 - 1) / (double(deviation) * deviation)), 5.0 / std::sqrt(double(n / 2)));
}

TEST(Noise, UniformAndPoissonApproximation)
{
	// With a = 1 and b = 3 the values lie in [1, 3], with mean 2 and deviation (3 - 1) / sqrt(12),
	// about 0.577.
	const auto uniform = noiseImage(256, 256, 1, 1, NoiseType::Uniform, 1.0f, 3.0f, 5);
	const std::size_t n = uniform->descriptor().pixelCount();
	const double* u = doubles(*uniform);
	EXPECT_GE(*std::min_element(u, u + n), 1.0);
	EXPECT_LE(*std::max_element(u, u + n), 3.0);
	const Moments mu = moments(u, n);
	EXPECT_NEAR(mu.mean, 2.0, 5.0 * (2.0 / std::sqrt(12.0)) / std::sqrt(double(n)));
	EXPECT_NEAR(mu.deviation, 2.0 / std::sqrt(12.0), 0.01);

	// 3 itself: an element whose hash lies within 128 of 2^32 gives u = 1. Search a seed whose
	// element 0 has such a hash.
	int seed = 0;
	// Near 2^32 a float has spacing 256, so hashes of 2^32 - 128 and above round to 2^32 and unit
	// gives exactly 1; the search stops with a failure after 2^28 seeds.
	while (Ref::elementHash(0, Ref::seedHash(seed)) < Ref::kModulus - 128)
		ASSERT_LT(++seed, 1 << 28);
	EXPECT_EQ(doubles(*noiseImage(1, 1, 1, 1, NoiseType::Uniform, 1.0f, 3.0f, seed))[0], 3.0) << "seed " << seed;

	// Mean a, deviation sqrt(a) b; far from 0 the clamp plays no part.
	const auto poisson = noiseImage(256, 256, 1, 1, NoiseType::PoissonApprox, 400.0f, 0.5f, 6);
	const Moments mp = moments(doubles(*poisson), n);
	EXPECT_NEAR(mp.mean, 400.0, 5.0 * 10.0 / std::sqrt(double(n)));
	EXPECT_NEAR(mp.deviation, 10.0, 0.2);
	// Close to 0 the values are clamped at 0, never below.
	const auto low = noiseImage(64, 64, 1, 1, NoiseType::PoissonApprox, 1.0f, 1.0f, 6);
	const double* l = doubles(*low);
	EXPECT_EQ(*std::min_element(l, l + 64 * 64), 0.0);

	struct Case
	{
		NoiseType type;
		float a;
		float b;
		double expected;
	};
	// PoissonApprox with a of -1 or 0 yields a itself, NoiseType values 7 and -1 outside the
	// enumeration yield 0, and Gaussian with deviation 0 yields the mean 4; every element of a 7 x
	// 5 x 2 x 2 image must match.
	const Case constants[] = {{NoiseType::PoissonApprox, -1.0f, 5.0f, -1.0},
	                          {NoiseType::PoissonApprox, 0.0f, 5.0f, 0.0},
	                          {NoiseType(7), 3.0f, 5.0f, 0.0},
	                          {NoiseType(-1), 3.0f, 5.0f, 0.0},
	                          {NoiseType::Gaussian, 4.0f, 0.0f, 4.0}};
	for (const Case& c : constants)
	{
		const auto image = noiseImage(7, 5, 2, 2, c.type, c.a, c.b, 3);
		for (std::size_t k = 0; k < 7 * 5 * 2 * 2; ++k)
			ASSERT_EQ(doubles(*image)[k], c.expected) << "type " << int(c.type) << ", a " << c.a << ", element " << k;
	}
}

TEST(Noise, ValuesDoNotDependOnTheThreadsOrTheSliceCount)
{
	// Eight slices run on the calling thread, nine fork; a slice's noise is the same either way and
	// for any team size.
	const auto eight = noiseImage(33, 17, 8, 1, NoiseType::Gaussian, 0.0f, 1.0f, 4);
	// The team size is saved here and restored below so the change does not reach later tests in
	// the same process.
	const int threads = omp_get_max_threads();
	omp_set_num_threads(1);
	const auto nineSerial = noiseImage(33, 17, 9, 1, NoiseType::Gaussian, 0.0f, 1.0f, 4);
	// At least four threads, so the nine-slice run is split across a team.
	omp_set_num_threads(std::max(threads, 4));
	const auto nine = noiseImage(33, 17, 9, 1, NoiseType::Gaussian, 0.0f, 1.0f, 4);
	omp_set_num_threads(threads);
	const std::size_t slice = 33 * 17;
	EXPECT_EQ(std::memcmp(doubles(*nine), doubles(*nineSerial), 9 * slice * sizeof(double)), 0);
	// The first eight slices of the nine-slice image equal the eight-slice image: an element's
	// index depends on its position, width and height, not on the slice count.
	EXPECT_EQ(std::memcmp(doubles(*nine), doubles(*eight), 8 * slice * sizeof(double)), 0);
	const std::uint64_t sh = Ref::seedHash(4);
	// One channel pads to two, so element e has index 2e, the cosine of pair (2e, 2e + 1); only
	// the ninth slice is checked against the reference.
	for (std::size_t e = 8 * slice; e < 9 * slice; ++e)
		ASSERT_NEAR(doubles(*nine)[e], Ref::gaussian(2 * e, sh), 2e-5 * (1.0 + std::abs(Ref::gaussian(2 * e, sh))));
	// Another seed, other noise.
	const auto other = noiseImage(33, 17, 8, 1, NoiseType::Gaussian, 0.0f, 1.0f, 5);
	EXPECT_NE(std::memcmp(doubles(*other), doubles(*eight), 8 * slice * sizeof(double)), 0);
}

TEST(Noise, TreesAreDestroyedThroughEitherInterfaceAndLeaveTheirImages)
{
	auto frame = imageOf<float>(3, 2, 1, 1, {1.0, 2.0, 3.0});
	auto echoes = imageOf<float>(3, 2, 1, 1, {4.0});
	const auto before = frame->mem().clone();
	{
		// Each tree is built over the frame and destroyed at the end of the block through the
		// interface its pointer holds; two of them get names first.
		std::unique_ptr<ExprInterface> noise(new CappedNoise(cappedNoise(*frame, NoiseType::Gaussian, 0.0f, 1.0f, 2)));
		std::unique_ptr<internal::GlExprInterface> noiseGl(
		    new CappedNoise(cappedNoise(*frame, NoiseType::Uniform, 0.0f, 1.0f, 2)));
		std::unique_ptr<internal::GlExprInterface> sum(new ScaledAdd(scaledAdd(*frame, *echoes, 2.0f)));
		std::unique_ptr<ExprInterface> sumTree(new ScaledAdd(scaledAdd(*frame, *echoes, 2.0f)));
		internal::tagAndAssignNamesHelper(*noiseGl, "");
		internal::tagAndAssignNamesHelper(*sum, "");
	}
	// Equality with the clone shows that building, naming and destroying the trees wrote nothing
	// to the frame.
	EXPECT_TRUE(frame->mem() == *before);
}

TEST(Noise, ALeafWithoutDescriptorsHasNoShapeAndFillsNothing)
{
	// Without descriptors the leaf has no images and a zero-width shape, yet the channel stride is
	// still 1.
	const Noise<const SharedImage> noise({}, 0, Scalar<float>(0.0f), Scalar<float>(1.0f), 1);
	EXPECT_EQ(noise.numImages(), 0);
	EXPECT_EQ(noise.imgDesc().width, 0);
	EXPECT_EQ(noise.strides[3], 1u);
	auto frame = imageOf<float>(2, 2, 1, 1, {6.0});
	LogCapture log;
	// Evaluating into a 2 x 2 frame fails the shape match, logs one message and leaves the frame,
	// so its last sample keeps 6.
	Array<SharedImage>(frame.get()) = capDeviceStrategy(noise, 1);
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(log.entries()[0].message,
	          "Expression not evaluated, the output is left unchanged: noise of 0 x 0 x 1 pixels with 1 channels does "
	          "not match the 2 x 2 x 1 pixels with 1 channels it is read at");
	EXPECT_EQ(sampleAt(*frame, 3), 6.0);
}
