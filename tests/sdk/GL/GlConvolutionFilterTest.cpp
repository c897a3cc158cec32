/*
 * Checks GlConvolutionFilter against `reference`, a double-precision sum along one axis that skips
 * samples outside the image. The checks run on GL images and on host TypedImages. Each test builds
 * taps with `taps`, calls setKernel before compute, and compares every sample within a tolerance
 * scaled by the summed term magnitudes. Integer outputs are checked for rounding and clamping. The
 * CPU results must match GL bit for bit wherever GL can hold the channel count. Misuse is checked
 * through the exact exception text, with each TEST_F getting its context from GlTest.
 */
#include <velquari/GL/GlConvolutionFilter.h>
#include <velquari/GL/Image.h>
#include <velquari/Lib/PixelType.h>

#include "GlTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

using namespace Velquari;
using Velquari::GL::Testing::exceptionMessage;
using Velquari::GL::Testing::GlTest;

namespace
{
	/// Taps of `length` along `axis`, deliberately not symmetric: the filter must correlate.
	TypedImage<float> taps(int length, int axis)
	{
		// Only the chosen axis gets a side above 1, so the axis can be told from the extent; with
		// length 1 every side is 1.
		Eigen::Vector3i extent(1, 1, 1);
		extent[axis] = length;
		TypedImage<float> t(ImageDescriptor(PixelType::Float, extent.x(), extent.y(), extent.z()));
		for (int i = 0; i < length; ++i)
			t.pointer()[i] = float(std::sin(0.7 * i + 0.3) + 0.1 * i);
		return t;
	}

	template <class T>
	TypedImage<T> randomImage(const ImageDescriptor& d, double low, double high)
	{
		TypedImage<T> image(d);
		// A fixed seed draws the same image on every run, so a failing sample reproduces.
		std::mt19937 random(42);
		std::uniform_real_distribution<double> value(low, high);
		// The buffer holds pixelCount times channels values, so this covers every channel of every
		// pixel.
		for (std::size_t i = 0; i < d.pixelCount() * std::size_t(d.channels); ++i)
			image.pointer()[i] = T(std::is_integral_v<T> ? std::round(value(random)) : value(random));
		return image;
	}

	/// The filter written out: sum of tap[k + h] * input[i + k] over the samples inside the image,
	/// in double, and the sum of the magnitudes of its terms (for the single-precision tolerance).
	template <class T>
	std::pair<double, double> reference(const TypedImage<T>& input, const std::vector<float>& t, int axis,
	                                    Eigen::Vector3i p, int channel)
	{
		// h is the centre tap: for 5 taps h = 2 and k runs from -2 to 2; for 31 taps h = 15.
		const int h = int(t.size()) / 2;
		const int n = input.descriptor().dimensions()[axis];
		const int i = p[axis];
		double sum = 0;
		double magnitude = 0;
		for (int k = -h; k < int(t.size()) - h; ++k)
		{
			// Samples outside the image are skipped, not clamped or mirrored, so near an edge
			// fewer terms are added; the filter must follow the same border rule.
			if (i + k < 0 || i + k >= n)
				continue;
			// p is taken by value, so moving it along the axis leaves the caller's point
			// untouched.
			p[axis] = i + k;
			const double term = double(t[std::size_t(k + h)]) * double(input.at(p.x(), p.y(), p.z(), channel));
			sum += term;
			// The magnitude bounds the float rounding error of the sum, so terms that cancel don't
			// demand absolute precision of a small result.
			magnitude += std::abs(term);
		}
		return {sum, magnitude};
	}

	using GlConvolutionFilterTest = GlTest;
}

TEST_F(GlConvolutionFilterTest, FiltersAlongEachAxisLikeTheWrittenOutSum)
{
	// Odd, unequal sides make a swapped axis show; two channels is a count GL can render into.
	ImageDescriptor d(PixelType::Float, 13, 11, 7, 2);
	const auto input = randomImage<float>(d, -100, 100);
	GL::Image source(input);
	GL::Image target(d);
	for (int axis = 0; axis < 3; ++axis)
		for (int length : {1, 5, 31})
		{
			SCOPED_TRACE(::testing::Message() << "axis " << axis << ", " << length << " taps");
			GlConvolutionFilter filter;
			filter.setKernel(taps(length, axis));
			// A single tap forms a 1 x 1 x 1 kernel, which reports axis 0 whichever axis it was
			// built along.
			EXPECT_EQ(filter.axis(), length == 1 ? 0 : axis);
			filter.compute(source, target);
			const auto result = target.download();
			const auto& typed = static_cast<const TypedImage<float>&>(*result);
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						for (int c = 0; c < 2; ++c)
						{
							const auto [expected, magnitude] =
							    reference(input, filter.taps(), filter.axis(), {x, y, z}, c);
							// The extra 1e-6 keeps the tolerance above zero where every term is
							// zero.
							ASSERT_NEAR(typed.at(x, y, z, c), expected, 1e-6 * magnitude + 1e-6)
							    << "(" << x << ", " << y << ", " << z << ") channel " << c;
						}
		}
}

TEST_F(GlConvolutionFilterTest, Int16DataAndTapsLongerThanTheImage)
{
	// 101 taps over 40 rows: every row sums the whole column.
	ImageDescriptor d(PixelType::Int16, 6, 40, 1, 1);
	// Forty values up to ±30000, weighted by taps above 1, can sum well beyond the Int16 range, so
	// the clamp is exercised.
	const auto input = randomImage<std::int16_t>(d, -30000, 30000);
	GL::Image source(input);
	ImageDescriptor floatDescriptor = d;
	// The Float target receives the unrounded sum; the Int16 target gets the same sum rounded and
	// clamped, and the two are compared separately.
	floatDescriptor.pixelType = PixelType::Float;
	GL::Image floats(floatDescriptor);
	GL::Image shorts(d);
	GlConvolutionFilter filter;
	// With h = 50 the window spans rows y - 50 to y + 50, which always covers rows 0 to 39; each
	// row applies a different slice of the taps.
	filter.setKernel(taps(101, 1));
	filter.compute(source, floats);
	filter.compute(source, shorts);
	const auto f = floats.download();
	const auto s = shorts.download();
	for (int y = 0; y < d.height; ++y)
		for (int x = 0; x < d.width; ++x)
		{
			const auto [expected, magnitude] = reference(input, filter.taps(), 1, {x, y, 0}, 0);
			EXPECT_NEAR(static_cast<const TypedImage<float>&>(*f).at(x, y), expected, 1e-6 * magnitude);
			const double stored = static_cast<const TypedImage<std::int16_t>&>(*s).at(x, y);
			// Rounded and clamped; the sum itself is only known to single precision.
			const double clamped = std::clamp(expected, -32768.0, 32767.0);
			// The 0.5 allows for the rounding step, e.g. an expected 12.4 may be stored as 12.
			EXPECT_NEAR(stored, clamped, 0.5 + 1e-6 * magnitude) << x << ", " << y;
		}
}

TEST_F(GlConvolutionFilterTest, RefusesWhatItCannotFilter)
{
	GlConvolutionFilter filter;
	GL::Image a(ImageDescriptor(PixelType::Float, 4, 4));
	GL::Image b(ImageDescriptor(PixelType::Float, 4, 5));
	// compute before any setKernel throws logic_error, so setKernel must come first.
	EXPECT_EQ(exceptionMessage<std::logic_error>([&] { filter.compute(a, a); }),
	          "GlConvolutionFilter::compute: no kernel set (call setKernel first)");
	// A 3 x 3 kernel has two sides above 1 and so lies along no single axis.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>(
	              [&] { filter.setKernel(TypedImage<float>(ImageDescriptor(PixelType::Float, 3, 3))); }),
	          "GlConvolutionFilter::setKernel: the taps (3 x 3 x 1, pixel type 5126) must lie along one axis, in a known "
	          "pixel type other than half float");
	filter.setKernel(taps(3, 0));
	// Only the height differs, and that alone is refused.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { filter.compute(a, b); }),
	          "GlConvolutionFilter::compute: the output (4 x 5 x 1, 1 channels) must have the input's extents and "
	          "channels (4 x 4 x 1, 1 channels)");
}

TEST_F(GlConvolutionFilterTest, TheCpuFiltersLikeTheWrittenOutSumAndLikeGl)
{
	// Three channels (GL takes 1, 2 or 4) and two: the CPU takes any count.
	for (const int channels : {3, 2})
	{
		ImageDescriptor d(PixelType::Float, 13, 11, 7, channels);
		const auto input = randomImage<float>(d, -100, 100);
		// The host output is reused across axes and lengths; each compute overwrites all of it.
		TypedImage<float> cpu(d);
		for (int axis = 0; axis < 3; ++axis)
			for (int length : {1, 5, 31})
			{
				SCOPED_TRACE(::testing::Message() << channels << " channels, axis " << axis << ", " << length << " taps");
				GlConvolutionFilter filter;
				filter.setKernel(taps(length, axis));
				filter.compute(input, cpu);
				std::unique_ptr<MemImage> gl;
				if (channels == 2)
				{
					GL::Image target(d);
					// The input is uploaded into a temporary GL image on each pass.
					filter.compute(GL::Image(input), target);
					gl = target.download();
				}
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x)
							for (int c = 0; c < channels; ++c)
							{
								const auto [expected, magnitude] =
								    reference(input, filter.taps(), filter.axis(), {x, y, z}, c);
								ASSERT_NEAR(cpu.at(x, y, z, c), expected, 1e-6 * magnitude + 1e-6)
								    << "(" << x << ", " << y << ", " << z << ") channel " << c;
								// The same products, each rounded before it is added, in the same order:
								// the same bits as the GL program gives.
								if (gl)
								{
									// Exact equality, not a tolerance: CPU and GL must produce
									// identical floats.
									ASSERT_EQ(cpu.at(x, y, z, c), static_cast<const TypedImage<float>&>(*gl).at(x, y, z, c));
								}
							}
			}
	}
}

TEST_F(GlConvolutionFilterTest, TheCpuRoundsAndClampsIntegerOutputsLikeGl)
{
	// A single tap of 1 stores the input itself: rounding, clamping and NaN decide every sample.
	const std::vector<float> values = {0.49999997f, -0.49999997f, 0.5f, -0.5f, 2.5f, -2.5f, 1.4999999f,
	                                   40000.0f, -40000.0f, 32767.5f, -32768.5f, std::nanf(""), 16777215.0f, -7.5f};
	ImageDescriptor d(PixelType::Float, int(values.size()), 1, 1, 1);
	TypedImage<float> input(d);
	std::copy(values.begin(), values.end(), input.pointer());
	ImageDescriptor shorts = d;
	shorts.pixelType = PixelType::Int16;
	GlConvolutionFilter filter;
	// A 1 x 1 kernel of 1.0 passes each input through to the rounding and clamping step.
	TypedImage<float> one(ImageDescriptor(PixelType::Float, 1, 1));
	one.pointer()[0] = 1.0f;
	filter.setKernel(one);
	TypedImage<std::int16_t> cpu(shorts);
	filter.compute(input, cpu);
	GL::Image target(shorts);
	filter.compute(GL::Image(input), target);
	const auto gl = target.download();
	for (std::size_t i = 0; i < values.size(); ++i)
	{
		const float v = values[i];
		// Traced: 2.5 gives 3 and -2.5 gives -3 (halves away from zero), 0.49999997 gives 0,
		// 32767.5 rounds to 32768 and clamps to 32767, 40000 and 16777215 clamp to 32767, and NaN
		// is stored as 0.
		const double expected = std::isnan(v) ? 0.0 : std::clamp(double(std::llround(double(v))), -32768.0, 32767.0);
		EXPECT_EQ(cpu.pointer()[i], expected) << "CPU, value " << v;
		EXPECT_EQ(static_cast<const TypedImage<std::int16_t>&>(*gl).pointer()[i], expected) << "GL, value " << v;
	}
}

TEST_F(GlConvolutionFilterTest, TheCpuRefusesWhatItCannotFilter)
{
	GlConvolutionFilter filter;
	TypedImage<float> a(ImageDescriptor(PixelType::Float, 4, 4));
	TypedImage<float> b(ImageDescriptor(PixelType::Float, 4, 5));
	// The host path refuses the same misuse with the same messages as the GL path.
	EXPECT_EQ(exceptionMessage<std::logic_error>([&] { filter.compute(a, a); }),
	          "GlConvolutionFilter::compute: no kernel set (call setKernel first)");
	filter.setKernel(taps(3, 0));
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { filter.compute(a, b); }),
	          "GlConvolutionFilter::compute: the output (4 x 5 x 1, 1 channels) must have the input's extents and "
	          "channels (4 x 4 x 1, 1 channels)");
}
