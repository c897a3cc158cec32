/*
 * Checks when the GL evaluator runs and when it declines in favour of the CPU: with no current
 * context, for trees with a CPU-only leaf, when the generated program does not build, and when the
 * output exceeds the texture limits. It also checks that the copy written last replaces an output
 * image's other copy, and how the work-group size follows the output width. The generated program
 * must declare each uniform and mask function once. Two masks implement both a CPU maskValue and a
 * GLSL function: one with GLSL that cannot compile, and one that tests positions only.
 */
#include "ImageMathTestSupport.h"

#include "../sdk/GL/GlTest.h"

#include <velquari/GL/TextureRepresentation.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;

namespace
{
	/// A mask whose GLSL does not compile: the GL evaluator must decline and the CPU run.
	class BrokenGlMask : public Mask, public GlMask
	{
	public:
		// Pixels with x == 0 are outside (0) and the rest inside (255). Each call increments
		// queries so the test can count CPU evaluations.
		std::uint8_t maskValue(int x, int, int, const void*) const override
		{
			++queries;
			return x == 0 ? 0 : 255;
		}
		const GlMask* glMask() const override { return this; }
		std::string glslFunction(const std::string& name) const override
		{
			// The body is not valid GLSL, so any program that includes it fails to build.
			return "float " + name + "(ivec3 position, vec4 values) { return this is not GLSL; }\n";
		}
		// Mutable and atomic because the const maskValue increments it on every call.
		mutable std::atomic<int> queries{0};
	};

	/// A mask that looks at positions only (x < 2 is inside), on the CPU and in GLSL.
	class LeftColumnsGlMask : public Mask, public GlMask
	{
	public:
		std::uint8_t maskValue(int x, int, int, const void*) const override { return x < 2 ? 255 : 0; }
		const GlMask* glMask() const override { return this; }
		std::string glslFunction(const std::string& name) const override
		{
			// Tests position.x only and ignores the image values, matching maskValue's x < 2 rule.
			return "float " + name + "(ivec3 position, vec4 values) { return position.x < 2 ? 255.0 : 0.0; }\n";
		}
	};

	class GlEvaluation : public GL::Testing::GlTest
	{
	};
}

TEST_F(GlEvaluation, DeclinesWithoutAContextAndTheCpuRuns)
{
	auto image = imageOf<float>(3, 2, 1, 1, {-1.0, 2.0});
	std::unique_ptr<SharedImage> out;
	// A thread without a current context.
	std::thread([&] { out = evaluateIntoNewImage<float>(abs(Input(image.get()))); }).join();
	ASSERT_TRUE(out);
	EXPECT_FALSE(GL::hasGlImage(*out));
	// The first element, -1, comes out as 1, written on the host by the CPU.
	EXPECT_EQ(static_cast<const float*>(out->mem().data())[0], 1.0f);
}

TEST_F(GlEvaluation, DeclinesForCpuOnlyTreesAndBuildsCpuImages)
{
	auto image = imageOf<double>(3, 2, 1, 1, {-1.0, 2.0});
	// With a double input the tree reports strategy 0, and glDeclineReason gives a non-empty
	// reason.
	const auto expression = abs(Input(image.get())) * 2.0;
	EXPECT_EQ(expression.deviceStrategy(), 0);
	EXPECT_FALSE(internal::glDeclineReason(expression, image->descriptor()).empty());
	const auto out = evaluateIntoNewImage<float>(expression);
	EXPECT_FALSE(GL::hasGlImage(*out));
	// Element 1 holds 2 × 2 = 4 in host memory.
	EXPECT_EQ(static_cast<const float*>(out->mem().data())[1], 4.0f);
}

TEST_F(GlEvaluation, AProgramThatDoesNotBuildIsLoggedAndTheNewImageIsWrittenOnTheCpu)
{
	auto image = imageOf<float>(2, 2, 1, 1, {3.0, -4.0});
	auto mask = std::make_shared<BrokenGlMask>();
	MaskLeaf<Input> maskLeaf(Input(image.get()), mask);
	// Even with the broken mask the tree reports strategy 2, so GL is attempted and the build
	// failure is what sends it to the CPU.
	const auto expression = select(maskLeaf > 0, abs(Input(image.get())), Scalar<float>(-1.0f));
	EXPECT_EQ(expression.deviceStrategy(), 2);
	LogCapture log;
	const auto out = evaluateIntoNewImage<float>(expression);
	ASSERT_TRUE(out);
	ASSERT_FALSE(log.entries().empty());
	EXPECT_EQ(log.entries()[0].category, "ImageMath");
	// rfind from position 0 tests that the message starts with the prefix.
	EXPECT_EQ(log.entries()[0].message.rfind("The GL program of an expression does not build; evaluating on the CPU: ", 0), 0u)
	    << log.entries()[0].message;
	// One GL attempt, one CPU evaluation: one query per pixel.
	EXPECT_EQ(log.entries().size(), 1u);
	// The image has 4 pixels, so exactly 4 queries show one CPU pass and no maskValue calls during
	// the GL attempt.
	EXPECT_EQ(mask->queries.load(), 4);
	// Not an unwritten GL image: the host copy holds the values.
	EXPECT_FALSE(GL::hasGlImage(*out));
	const auto* f = static_cast<const float*>(out->mem().data());
	// Pixels with x == 0 (elements 0 and 2) take the outside branch's -1; element 1 is |-4| = 4.
	EXPECT_EQ(f[0], -1.0f);
	EXPECT_EQ(f[1], 4.0f);
	EXPECT_EQ(f[2], -1.0f);
}

TEST_F(GlEvaluation, TheWrittenCopyBecomesTheNewest)
{
	auto image = imageOf<float>(2, 1, 1, 1, {3.0, -4.0});
	auto output = imageOf<float>(2, 1, 1, 1, {0.0});
	Array<SharedImage, float> out(output.get());
	// Assigning through Array uses GL for this float input. Afterwards only the texture is
	// current, and mem() yields the GL values.
	out = abs(Input(image.get()));
	EXPECT_TRUE(GL::hasGlImage(*output));
	EXPECT_FALSE(output->hasMem()) << "the stale host copy is dropped";
	EXPECT_EQ(static_cast<const float*>(output->mem().data())[1], 4.0f);

	// A CPU evaluation into an image with a texture copy drops the texture.
	auto cpuOnly = imageOf<double>(2, 1, 1, 1, {5.0, 6.0});
	// Uploading gives the output a texture copy first, so the following CPU assignment has one to
	// drop.
	GL::uploadGl(*output);
	out = Input(cpuOnly.get()) * 1.0;
	EXPECT_FALSE(GL::hasGlImage(*output));
	EXPECT_EQ(static_cast<const float*>(output->mem().data())[1], 6.0f);
}

// Rows as wide as the output's, 256 invocations a group; the program declares the group it is
// dispatched with.
TEST(GlWorkGroup, RowsAsWideAsTheOutputsUpTo128)
{
	// x is the width rounded up to a power of two, at most 128, and y = 256 / x. Width 9 gives 16
	// × 16; widths 129 and 20000 stay at 128 × 2.
	const struct
	{
		int width;
		int x;
		int y;
	} cases[] = {{1, 1, 256}, {2, 2, 128}, {5, 8, 32}, {8, 8, 32}, {9, 16, 16}, {100, 128, 2}, {128, 128, 2},
	             {129, 128, 2}, {20000, 128, 2}};
	for (const auto& c : cases)
	{
		const ImageDescriptor output(PixelType::Float, c.width, 3, 1, 1);
		const internal::WorkGroup group = internal::workGroupFor(output);
		EXPECT_EQ(group.x, c.x) << c.width;
		EXPECT_EQ(group.y, c.y) << c.width;
		auto image = imageOf<float>(c.width, 3, 1, 1, {1.0});
		const std::string source = internal::computeShaderSource(Input(image.get()) * 2.0, output, false);
		// The generated source must declare exactly this local size, matching the dispatch.
		EXPECT_NE(source.find(fmt::format("layout(local_size_x = {}, local_size_y = {}, local_size_z = 1) in;", c.x, c.y)),
		          std::string::npos)
		    << source;
	}
}

TEST_F(GlEvaluation, GeneratedProgramNamesEveryUniformOnce)
{
	auto image = imageOf<float>(2, 1, 1, 2, {1.0});
	image->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
	MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
	// The mask leaf and the value leaf read the same image.
	const auto root = select(maskLeaf > 0, sqrt(channelSum(pow2(Input(image.get())))), Scalar<float>(0.0f));
	const std::string source = internal::computeShaderSource(root, ImageDescriptor(PixelType::Float, 2, 1, 1, 1), false);
	auto count = [&](const std::string& text) {
		std::size_t n = 0;
		for (std::size_t at = source.find(text); at != std::string::npos; at = source.find(text, at + 1))
			++n;
		return n;
	};
	EXPECT_EQ(count("uniform image2D image0;"), 1u) << "two leaves on one image share one uniform\n" << source;
	EXPECT_EQ(count("image1"), 0u);
	EXPECT_EQ(count("float mask0(ivec3 position, vec4 values)"), 1u);
	EXPECT_EQ(count("vec4 stash0 = "), 1u);
	// The only int constant in the tree is the 0 of maskLeaf > 0, so exactly one int scalar
	// uniform is expected.
	EXPECT_EQ(count("uniform int scalarint0;"), 1u);
	EXPECT_EQ(count("dot("), 1u);
}

TEST_F(GlEvaluation, OutputsBeyondTheTextureLimitsAreLeftToTheCpuWithoutAWarning)
{
	// One column 70000 rows high in two slices: a 3-D texture no context of the machines here holds.
	const ImageDescriptor tall(PixelType::Float, 1, 70000, 2);
	// The test needs a size the context cannot hold, so it skips rather than fails where the
	// limits admit it.
	if (GL::Image::withinLimits(tall))
		GTEST_SKIP() << "this context holds 70000 x 2 textures";
	auto image = std::make_unique<SharedImage>(MemImage::create(tall));
	// With width 1, element 69999 is the last row of the first slice.
	static_cast<float*>(image->mem().data())[69999] = -3.0f;
	auto output = std::make_unique<SharedImage>(MemImage::create(tall));
	LogCapture log;
	Array<SharedImage, float> out(output.get());
	out = abs(Input(image.get()));
	// An output too large for textures declines without logging, unlike a failed build.
	EXPECT_TRUE(log.entries().empty());
	EXPECT_FALSE(GL::hasGlImage(*output));
	EXPECT_EQ(static_cast<const float*>(output->mem().data())[69999], 3.0f);
}

TEST_F(GlEvaluation, AnImageReadOnlyByAPositionMaskIsEvaluatedOnGlWithoutAWarning)
{
	// The mask's image is read by nothing but the mask, which ignores its values: the compiler
	// drops its uniform.
	auto shown = imageOf<float>(4, 3, 1, 1, {9.0});
	auto values = imageOf<float>(4, 3, 1, 1, {-1.0, 2.0, -3.0, 4.0});
	MaskLeaf<Input> maskLeaf(Input(shown.get()), std::make_shared<LeftColumnsGlMask>());
	const auto expression = select(maskLeaf > 0, abs(Input(values.get())), Scalar<float>(-5.0f));
	LogCapture log;
	// Runs twice; both calls must go to GL and log nothing.
	for (int call = 0; call < 2; ++call)
	{
		const auto out = evaluateIntoNewImage<float>(expression);
		ASSERT_TRUE(out);
		EXPECT_TRUE(GL::hasGlImage(*out) && !out->hasMem()) << "the GL evaluator did not run";
		const auto* f = static_cast<const float*>(out->mem().data());
		// Columns 0 and 1 are inside the mask and hold |value|; columns 2 and 3 take -5.
		for (int y = 0; y < 3; ++y)
			for (int x = 0; x < 4; ++x)
				EXPECT_EQ(f[y * 4 + x], x < 2 ? float(std::abs(sampleAt(*values, std::size_t(y * 4 + x)))) : -5.0f)
				    << x << ", " << y;
	}
	EXPECT_TRUE(log.entries().empty()) << log.entries().front().message;
}

TEST_F(GlEvaluation, NewImagesBeyondTheTextureLimitsAreWrittenOnTheCpu)
{
	// Sizes of real acquisitions and two more shapes past the limits of llvmpipe's textures.
	struct Case
	{
		int width, height, slices;
	};
	for (const Case c : {Case{128, 2600, 3}, Case{8, 20000, 1}, Case{4, 4, 2100}})
	{
		const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.slices);
		const ImageDescriptor d(PixelType::Float, c.width, c.height, c.slices, 2);
		// Skips the test when the context holds a case's size.
		if (GL::Image::withinLimits(d))
			GTEST_SKIP() << "this context holds " << what << " textures";
		auto image = randomImage<float>(c.width, c.height, c.slices, 2, 5u);
		image->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
		MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
		const LogSettings s;
		LogCapture log;
		const auto out = evaluateIntoNewImage<unsigned char>(
		    select(maskLeaf > 0, normalised(decibels(sqrt(channelSum(pow2(Input(image.get())))), s), s), Scalar<double>(0.0)));
		ASSERT_TRUE(out) << what;
		EXPECT_FALSE(GL::hasGlImage(*out)) << what;
		EXPECT_TRUE(log.entries().empty()) << what << ": " << log.entries().front().message;
		const auto* b = static_cast<const std::uint8_t*>(out->mem().data());
		const std::size_t pixels = d.pixelCount();
		// Samples every 997th pixel. Channels are interleaved, so pixel p's pair sits at 2p and 2p
		// + 1, and a zero first channel is expected as the outside branch's 0.
		for (std::size_t p = 0; p < pixels; p += 997)
		{
			const double i = sampleAt(*image, 2 * p);
			const double q = sampleAt(*image, 2 * p + 1);
			const int expected = i == 0.0 ? 0 : referenceUInt8(referenceNormalised(std::sqrt(i * i + q * q), s));
			// ASSERT stops a case at its first mismatch.
			ASSERT_EQ(int(b[p]), expected) << what << ", pixel " << p;
		}
	}
}
