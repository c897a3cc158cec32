// The 1-D convolution filter against a brute-force correlation written here, for every element
// type and axis, with its boundary, rounding and refusal behaviour.
#include "processing/gpu/ConvolutionFilter1D.h"
#include "processing/gpu/ConvolutionFilter1DKernel.h"

#include "support/EmptyImages.h"
#include "support/LogCapture.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/ModuleRegistration.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		using Velquari::Testing::LogCapture;
		using namespace Velquari::Testing;

		// The text each refusal path is expected to log; the refusal tests look for it through
		// LogCapture rather than matching the whole log line.
		constexpr const char* kApplyFailed = "Failed to apply convolution filter 1D";

		/// A float taps image with the given values along x.
		TypedImage<float> tapsImage(const std::vector<float>& values)
		{
			// A single row, one channel: tap t sits at (t, 0), so the vector's order is the tap
			// order the filter sees.
			TypedImage<float> taps(ImageDescriptor(PixelType::Float, int(values.size()), 1, 1, 1));
			for (int i = 0; i < int(values.size()); ++i)
				taps.at(i, 0) = values[std::size_t(i)];
			return taps;
		}

		/// Reproducible samples spread over T's whole range (floats: +-1e4).
		template <class T>
		std::unique_ptr<TypedImage<T>> randomImage(const ImageDescriptor& descriptor, unsigned seed)
		{
			// A fixed seed makes a failing sample reappear at the same position on every run.
			auto image = std::make_unique<TypedImage<T>>(descriptor);
			std::mt19937 generator(seed);
			for (std::size_t i = 0; i < image->size(); ++i)
			{
				if constexpr (std::is_same_v<T, float>)
					image->pointer()[i] = std::uniform_real_distribution<float>(-1e4f, 1e4f)(generator);
				else
					image->pointer()[i] = T(std::uniform_int_distribution<long long>(std::numeric_limits<T>::min(),
					                                                                  std::numeric_limits<T>::max())(generator));
			}
			return image;
		}

		/// The float sum stored as T: floats unchanged; integers rounded half away from zero in
		/// double, clamped to T's range, NaN as 0.
		template <class T>
		T referenceStore(float sum)
		{
			// Float results are compared bit for bit with no tolerance, so the filter has to store
			// the accumulated sum unchanged.
			if constexpr (std::is_same_v<T, float>)
				return sum;
			else
			{
				// NaN is handled first because both range comparisons below are false for NaN, and
				// converting NaN to an integer type is undefined.
				if (std::isnan(sum))
					return 0;
				// std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The
				// comparisons are done in double, where uint32's maximum 4294967295 is exact, so a
				// sum of 5e9 clamps to it and +inf clamps the same way.
				const double r = std::round(double(sum));
				if (r >= double(std::numeric_limits<T>::max()))
					return std::numeric_limits<T>::max();
				if (r <= double(std::numeric_limits<T>::min()))
					return std::numeric_limits<T>::min();
				return T(r);
			}
		}

		/// Brute force: output(p) = sum over taps t with 0 <= i + t - L/2 < n of
		/// input(p with i + t - L/2 along the axis) * taps[t], single-precision fma in tap order.
		template <class T>
		TypedImage<T> referenceFilter(const TypedImage<T>& input, const std::vector<float>& taps, int axis)
		{
			const ImageDescriptor& d = input.descriptor();
			TypedImage<T> output(d);
			const int length = int(taps.size());
			// The extent along the filtered axis (0 x, 1 y, 2 z) bounds the window.
			const int n = d.dimensions()[axis];
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						for (int c = 0; c < d.channels; ++c)
						{
							Eigen::Vector3i p(x, y, z);
							const int i = p[axis];
							float sum = 0;
							// Tap t is applied to sample i + t - L/2 without flipping the taps.
							// With 5 taps, output i reads i-2..i+2 and tap 0 meets i-2. Samples
							// that fall outside 0..n-1 are skipped, which acts as zero padding.
							for (int t = 0; t < length; ++t)
							{
								const int j = i + t - length / 2;
								// With 9 taps over the 5 slices, output z = 0 keeps only j = 0..4,
								// which meet taps 4..8.
								if (j < 0 || j >= n)
									continue;
								// p is rebuilt for every output, so overwriting its axis
								// coordinate here never leaks into the next output's position.
								p[axis] = j;
								sum = std::fma(float(input.at(p[0], p[1], p[2], c)), taps[std::size_t(t)], sum);
							}
							output.at(x, y, z, c) = referenceStore<T>(sum);
						}
			return output;
		}

		template <class T>
		const TypedImage<T>& typed(const MemImage& image)
		{
			// A reference dynamic_cast throws std::bad_cast when the downloaded image has a
			// different element type, so the test errors out instead of reading the wrong element
			// size.
			return dynamic_cast<const TypedImage<T>&>(image);
		}

		/// Compares every sample and names the first few that differ.
		template <class T>
		void expectSamplesEqual(const TypedImage<T>& actual, const TypedImage<T>& expected, const std::string& what)
		{
			// ASSERT_EQ returns only from this helper, so the caller's loop goes on to its next
			// case.
			ASSERT_EQ(actual.descriptor(), expected.descriptor()) << what;
			const ImageDescriptor& d = expected.descriptor();
			int failures = 0;
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						for (int c = 0; c < d.channels; ++c)
							if (actual.at(x, y, z, c) != expected.at(x, y, z, c) && failures++ < 5)
								ADD_FAILURE() << what << ": (" << x << ", " << y << ", " << z << ") channel " << c
								              << ": " << +actual.at(x, y, z, c) << " instead of "
								              << +expected.at(x, y, z, c);
			// Reports the total count, including the mismatches that were not printed
			// individually.
			EXPECT_EQ(failures, 0) << what;
		}

		/// Filters `input` with `taps` along `axis` and downloads the result (null on refusal).
		std::unique_ptr<MemImage> filter(const MemImage& input, const std::vector<float>& taps, int axis)
		{
			const ConvolutionFilter1D convolution(tapsImage(taps));
			// The input is cloned into the SharedImage, so the caller's image is not handed to the
			// filter and can serve as the reference afterwards.
			const auto result = convolution.apply(SharedImage(input.clone()), axis);
			if (!result)
				return nullptr;
			// The clone is returned so the result outlives the local SharedImage that holds it.
			return result->mem().clone();
		}
	}

	template <class T>
	class ConvolutionFilter1DTypedTest : public ::testing::Test
	{
	};

	using ElementTypes =
	    ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, float>;
	// Each TYPED_TEST below runs once per listed element type, seven in all.
	TYPED_TEST_SUITE(ConvolutionFilter1DTypedTest, ElementTypes);

	TYPED_TEST(ConvolutionFilter1DTypedTest, MatchesTheBruteForceCorrelationAlongEveryAxis)
	{
		using T = TypeParam;
		// Asymmetric taps pin the correlation's orientation; sums leave T's range, so integer
		// results saturate somewhere. 9 taps are longer than the 5 slices: every output sees a border.
		const std::vector<std::vector<float>> tapSets = {
		    {0.5f, -1.25f, 2.0f, 0.75f, -0.3f}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}, {1.0f}};
		// Extents 7, 6 and 5 differ, so filtering along the wrong axis changes either the window
		// or the borders.
		const auto input = randomImage<T>(ImageDescriptor(pixelTypeOf<T>(), 7, 6, 5, 1), 17);
		// Checks that a kernel exists for the type, so a missing instantiation fails here rather
		// than as a null result.
		ASSERT_TRUE(hasConvolutionFilter1DKernel(pixelTypeOf<T>()));
		for (std::size_t s = 0; s < tapSets.size(); ++s)
			for (int axis : {0, 1, 2})
			{
				const auto output = filter(*input, tapSets[s], axis);
				ASSERT_NE(output, nullptr) << "taps " << s << ", axis " << axis;
				expectSamplesEqual(typed<T>(*output), referenceFilter(*input, tapSets[s], axis),
				                   "taps " + std::to_string(s) + ", axis " + std::to_string(axis));
			}
	}

	TYPED_TEST(ConvolutionFilter1DTypedTest, FiltersEveryChannelOfAnElement)
	{
		using T = TypeParam;
		// Two channels per element: referenceFilter filters each channel independently, so any
		// mixing between channels shows up as a mismatch.
		const auto input = randomImage<T>(ImageDescriptor(pixelTypeOf<T>(), 5, 8, 3, 2), 5);
		const std::vector<float> taps = {0.25f, 0.5f, -0.125f};
		for (int axis : {0, 1, 2})
		{
			const auto output = filter(*input, taps, axis);
			ASSERT_NE(output, nullptr) << "axis " << axis;
			expectSamplesEqual(typed<T>(*output), referenceFilter(*input, taps, axis), "axis " + std::to_string(axis));
		}
	}

	TEST(ConvolutionFilter1DTest, A51TapBoxSumsTheClippedWindowAlongY)
	{
		// Small integers keep every partial sum exact in float.
		TypedImage<float> input(ImageDescriptor(PixelType::Float, 128, 1000, 1, 1));
		// The values stay within -5..5, so any 51-sample sum lies within +-255 and is exact in
		// both float and double.
		for (int y = 0; y < 1000; ++y)
			for (int x = 0; x < 128; ++x)
				input.at(x, y) = float((x * 7 + y * 3) % 11 - 5);
		// 51 taps give L/2 = 25: out[y] sums in[y-25..y+25], clipped to rows 0..999. Row 0, for
		// example, sums rows 0..25 only.
		const auto output = filter(input, std::vector<float>(51, 1.0f), 1);
		ASSERT_NE(output, nullptr);
		const auto& result = typed<float>(*output);
		// Every ninth column is enough to catch an x mix-up, and it keeps the 1000-row check
		// quick.
		for (int y = 0; y < 1000; ++y)
			for (int x = 0; x < 128; x += 9)
			{
				double sum = 0;
				for (int j = std::max(0, y - 25); j <= std::min(999, y + 25); ++j)
					sum += input.at(x, j);
				ASSERT_EQ(result.at(x, y), float(sum)) << "(" << x << ", " << y << ")";
			}
	}

	TEST(ConvolutionFilter1DTest, AnEvenNumberOfTapsCoversOneSampleMoreBeforeThanAfter)
	{
		// L = 2, h = 1: out[i] = in[i - 1] * 1 + in[i] * 10.
		TypedImage<float> input(ImageDescriptor(PixelType::Float, 4, 1, 1, 1));
		for (int i = 0; i < 4; ++i)
			input.at(i, 0) = float(i + 1);
		const auto output = filter(input, {1.0f, 10.0f}, 0);
		ASSERT_NE(output, nullptr);
		// Trace for i = 0: j = -1 is skipped, leaving 1 * 10 = 10. For i = 1: 1 * 1 + 2 * 10 = 21.
		const float expected[] = {10, 21, 32, 43};
		for (int i = 0; i < 4; ++i)
			EXPECT_EQ(typed<float>(*output).at(i, 0), expected[i]) << i;
	}

	TEST(ConvolutionFilter1DTest, ASingleUnitTapReproducesFloatAndInt16Exactly)
	{
		const auto floats = randomImage<float>(ImageDescriptor(PixelType::Float, 9, 4, 3, 1), 3);
		// int16 values fit exactly in a float's 24-bit significand, so a unit tap followed by
		// rounding must give back every input.
		const auto shorts = randomImage<std::int16_t>(ImageDescriptor(PixelType::Int16, 9, 4, 3, 1), 4);
		for (int axis : {0, 1, 2})
		{
			const auto f = filter(*floats, {1.0f}, axis);
			const auto s = filter(*shorts, {1.0f}, axis);
			ASSERT_TRUE(f && s);
			EXPECT_TRUE(*f == *floats) << "float, axis " << axis;
			EXPECT_TRUE(*s == *shorts) << "int16, axis " << axis;
		}
	}

	TEST(ConvolutionFilter1DTest, AnImageWithoutSamplesGivesAnEmptyImageAtOnce)
	{
		// No thread runs for the other extents, however large (sizing would count the 0 as 1).
		for (const StepPixelType& type : kStepPixelTypes)
			for (const EmptyShape& shape : allEmptyShapes())
				for (int axis : {0, 1})
				{
					SCOPED_TRACE(::testing::Message() << type.name << ": " << shape << ", axis " << axis);
					const auto input = emptyMemImage(shape, type.code);
					const auto result = filter(*input, {1.0f, 2.0f, 1.0f}, axis);
					// An axis past the image's dimension is refused even though the image has no
					// samples.
					if (axis >= input->descriptor().dimension())
					{
						// A row (no rows, one slice) has no axis 1: refused as a row of samples is.
						EXPECT_FALSE(result);
						continue;
					}
					ASSERT_TRUE(result);
					// Extents are preserved even when some of them are zero, and no bytes are
					// allocated.
					EXPECT_EQ(result->descriptor().dimensions(), shape.extents());
					EXPECT_EQ(result->byteSize(), 0u);
				}
	}

	TEST(ConvolutionFilter1DTest, Int16ResultsAreRoundedHalfAwayFromZeroAndSaturated)
	{
		const struct
		{
			std::int16_t input;
			float tap;
			std::int16_t expected;
		} rows[] = {{5, 0.5f, 3},           {-5, 0.5f, -3},         {3, 0.5f, 2},          {-3, 0.5f, -2},
		            {1, 0.5f, 1},           {-1, 0.5f, -1},         {7, 0.25f, 2},         {-7, 0.25f, -2},
		            {20000, 2.0f, 32767},   {-20000, 2.0f, -32768}, {32767, 1.0f, 32767},  {-32768, 1.0f, -32768},
		            {-32768, -1.0f, 32767}, {3, 1e30f, 32767},      {-3, 1e30f, -32768}};
		// One sample with one tap makes the output exactly referenceStore of input * tap.
		TypedImage<std::int16_t> input(ImageDescriptor(PixelType::Int16, 1, 1, 1, 1));
		for (const auto& row : rows)
		{
			input.at(0, 0) = row.input;
			const auto output = filter(input, {row.tap}, 0);
			ASSERT_NE(output, nullptr);
			EXPECT_EQ(typed<std::int16_t>(*output).at(0, 0), row.expected) << row.input << " * " << row.tap;
		}
	}

	TEST(ConvolutionFilter1DTest, TheResultLivesOnTheDeviceAndKeepsTheInputsComponentsAndMask)
	{
		auto image = randomImage<float>(ImageDescriptor(PixelType::Float, 6, 5, 1, 1), 9);
		// The copy is taken before the move, so the last check can show the input samples were
		// left untouched.
		const auto copy = image->clone();
		SharedImage input(std::move(image));
		input.setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
		const ConvolutionFilter1D convolution(tapsImage({0.5f, 0.5f, 0.5f}));
		const auto result = convolution.apply(input, 1);
		ASSERT_NE(result, nullptr);
		// The result is held as a device buffer only; no host copy is created by apply.
		EXPECT_NE(result->representation<CUDA::DeviceBufferImage>(), nullptr);
		EXPECT_FALSE(result->hasMem());
		EXPECT_EQ(result->descriptor(), input.descriptor());
		// The mask is compared as the same object, not as equal contents.
		EXPECT_EQ(result->mask(), input.mask());
		EXPECT_TRUE(input.mem() == *copy);
	}

	TEST(ConvolutionFilter1DTest, RefusesWhatItCannotFilterWithItsMessage)
	{
		const struct
		{
			const char* name;
			ImageDescriptor image;
			int tapsPixelType;
			int axis;
		} rows[] = {
		    {"axis -1", ImageDescriptor(PixelType::Float, 4, 3, 2, 1), PixelType::Float, -1},
		    {"axis 3 of a 3-D image", ImageDescriptor(PixelType::Float, 4, 3, 2, 1), PixelType::Float, 3},
		    {"axis 2 of a 2-D image", ImageDescriptor(PixelType::Int16, 4, 3, 1, 1), PixelType::Float, 2},
		    {"axis 1 of a 1-D image", ImageDescriptor(PixelType::Float, 4, 1, 1, 1), PixelType::Float, 1},
		    {"double taps", ImageDescriptor(PixelType::Float, 4, 3, 1, 1), PixelType::Double, 0},
		    {"int16 taps", ImageDescriptor(PixelType::Float, 4, 3, 1, 1), PixelType::Int16, 0},
		    {"a double image", ImageDescriptor(PixelType::Double, 4, 3, 1, 1), PixelType::Float, 0},
		    {"a half-float image", ImageDescriptor(PixelType::HalfFloat, 4, 3, 1, 1), PixelType::Float, 0},
		};
		// Each row gets its own LogCapture, so the per-row message count does not accumulate
		// across rows.
		for (const auto& row : rows)
		{
			LogCapture log;
			// A 3-tap image of the row's pixel type; its contents do not matter, since every row
			// must be refused.
			auto taps = MemImage::create(ImageDescriptor(row.tapsPixelType, 3, 1, 1, 1));
			const ConvolutionFilter1D convolution(*taps);
			EXPECT_EQ(convolution.apply(SharedImage(MemImage::create(row.image)), row.axis), nullptr) << row.name;
			EXPECT_TRUE(log.contains(4, "", kApplyFailed)) << row.name;
			// Exactly one matching entry per refusal, so a path that logs the failure twice fails
			// this row.
			EXPECT_EQ(log.count(3), 1) << row.name;
		}
		// Double and half-float images are refused because no kernel exists for those element
		// types.
		EXPECT_FALSE(hasConvolutionFilter1DKernel(PixelType::Double));
		EXPECT_FALSE(hasConvolutionFilter1DKernel(PixelType::HalfFloat));
	}

	TEST(ConvolutionFilter1DTest, AcceptsOnlyAxisZeroOfAOneDimensionalImage)
	{
		TypedImage<float> input(ImageDescriptor(PixelType::Float, 5, 1, 1, 1));
		input.at(2, 0) = 1;
		// Axis 0 of a 5 x 1 x 1 row is accepted; axes 1 and 2 are refused with the same message.
		EXPECT_NE(filter(input, {1, 2, 3}, 0), nullptr);
		LogCapture log;
		EXPECT_EQ(filter(input, {1, 2, 3}, 1), nullptr);
		EXPECT_EQ(filter(input, {1, 2, 3}, 2), nullptr);
		EXPECT_TRUE(log.contains(4, "", kApplyFailed));
	}

	TEST(ConvolutionFilter1DTest, TheDeviceStepRefusesBuffersThatDoNotMatch)
	{
		// The device-level apply takes buffers that were already uploaded, including the taps.
		const auto taps = CUDA::DeviceBufferImage::convertFromMem(tapsImage({1, 2, 1}));
		const struct
		{
			const char* name;
			ImageDescriptor input, output;
		} rows[] = {
		    {"extents", ImageDescriptor(PixelType::Float, 4, 3, 1, 1), ImageDescriptor(PixelType::Float, 4, 4, 1, 1)},
		    {"pixel types", ImageDescriptor(PixelType::Float, 4, 3, 1, 1), ImageDescriptor(PixelType::Int16, 4, 3, 1, 1)},
		    {"channels", ImageDescriptor(PixelType::Float, 4, 3, 1, 1), ImageDescriptor(PixelType::Float, 4, 3, 1, 2)},
		};
		for (const auto& row : rows)
		{
			LogCapture log;
			const CUDA::DeviceBufferImage input(row.input);
			const CUDA::DeviceBufferImage output(row.output);
			// Input and output must match in extents, pixel type and channel count, or the call
			// returns false and logs.
			EXPECT_FALSE(ConvolutionFilter1D::apply(input, output, *taps, 0)) << row.name;
			EXPECT_TRUE(log.contains(4, "", kApplyFailed)) << row.name;
		}
		const CUDA::DeviceBufferImage input(ImageDescriptor(PixelType::Float, 4, 3, 2, 1));
		const CUDA::DeviceBufferImage output(ImageDescriptor(PixelType::Float, 4, 3, 2, 1));
		// Matching 3-D buffers accept axis 2.
		EXPECT_TRUE(ConvolutionFilter1D::apply(input, output, *taps, 2));
		// The launch function itself rejects axis 3, independently of the checks made by apply.
		EXPECT_FALSE(launchConvolutionFilter1D<float>(input, output, *taps, 3));
	}
}
