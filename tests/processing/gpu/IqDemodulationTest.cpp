// GPU::IqDemodulation against the brute-force mixing, low-pass filtering and decimation of the
// test, for short and float samples along every axis, and the closed forms of a pure carrier.
#include "IqDemodulationReference.h"

#include "processing/gpu/IqDemodulation.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <tuple>

namespace Velquari::US::GPU
{
	namespace
	{
		using namespace Velquari::US::Testing;

		constexpr double kFs = 20e6;    // Hz
		constexpr double kFd = 4.3e6;   // Hz
		/// Relative error of a single-precision sum of about 100 fused terms, with margin.
		constexpr double kRelativeTolerance = 2e-5;

		struct Shape
		{
			const char* name;
			int samples;  ///< along the demodulated axis
			int taps;
		};

		const Shape kShapes[] = {{"Long", 203, 101}, {"ShorterThanFilter", 60, 101}, {"ShortFilter", 50, 7}};
		const int kPixelTypes[] = {PixelType::Int16, PixelType::Float};
		const int kDecimations[] = {1, 3, 4};

		/// `samples` along `axis`, 4 and 3 on the other two axes (in that order).
		Eigen::Vector3i dimensionsAlong(int axis, int samples)
		{
			Eigen::Vector3i d;
			int other = 0;
			for (int a = 0; a < 3; ++a)
				d[a] = a == axis ? samples : (other++ == 0 ? 4 : 3);
			return d;
		}

		using Case = std::tuple<int, int, int, int>;  // indices of pixel type, axis, decimation, shape

		class IqDemodulationTest : public ::testing::TestWithParam<Case>
		{
		};

		TEST_P(IqDemodulationTest, equalsMixingFilteringAndDecimationByBruteForce)
		{
			const auto [typeIndex, axis, decimationIndex, shapeIndex] = GetParam();
			const int pixelType = kPixelTypes[typeIndex];
			const int decimation = kDecimations[decimationIndex];
			const Shape& shape = kShapes[shapeIndex];
			const bool int16 = pixelType == PixelType::Int16;
			auto mem = randomImage(pixelType, dimensionsAlong(axis, shape.samples), 1, 11u + unsigned(axis),
			                       int16 ? -2000 : -1, int16 ? 2000 : 1);
			mem->setSpacing({0.1, 0.2, 0.3});
			const DemodulationReference expected =
			    bruteForceDemodulation(*mem, axis, kFs, kFd, decimation, 1.0, shape.taps);
			const SharedImage input(std::move(mem));

			const IqDemodulation demodulation;
			const auto result = demodulation.demodulate(input, kFs, kFd, decimation, axis, 1.0, shape.taps);
			ASSERT_NE(result, nullptr);
			EXPECT_NE(result->representation<CUDA::DeviceBufferImage>(), nullptr) << "the result stays on the GPU";

			const ImageDescriptor& d = result->descriptor();
			EXPECT_EQ(d.pixelType, pixelType);
			EXPECT_EQ(d.channels, 2);
			EXPECT_EQ(d.dimensions(), expected.dimensions);
			Eigen::Vector3d spacing(0.1, 0.2, 0.3);
			spacing[axis] *= decimation;
			EXPECT_TRUE(d.spacing.isApprox(spacing)) << d.spacing.transpose();

			const std::vector<double> actual = samplesOf(result->mem());
			ASSERT_EQ(actual.size(), expected.iq.size());
			int failures = 0;
			for (std::size_t k = 0; k < actual.size() && failures < 5; ++k)
			{
				// int16 stores the rounded sum: at most half a unit away, plus the sum's error.
				const double tolerance = kRelativeTolerance * expected.scale[k] + (int16 ? 0.5 : 1e-6);
				if (std::abs(actual[k] - expected.iq[k]) > tolerance)
				{
					++failures;
					ADD_FAILURE() << (k % 2 ? "Q" : "I") << " of output pixel " << k / 2 << ": " << actual[k]
					              << ", expected " << expected.iq[k] << " +- " << tolerance;
				}
			}
		}

		std::string caseName(const ::testing::TestParamInfo<Case>& info)
		{
			const auto [type, axis, decimation, shape] = info.param;
			return std::string(type == 0 ? "Int16" : "Float") + "Axis" + std::to_string(axis) + "Decimation" +
			       std::to_string(kDecimations[decimation]) + kShapes[shape].name;
		}

		INSTANTIATE_TEST_SUITE_P(TypesAxesDecimations, IqDemodulationTest,
		                         ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0, 3), ::testing::Range(0, 3),
		                                            ::testing::Range(0, 3)),
		                         caseName);

		class IqDemodulationRounding : public ::testing::TestWithParam<int>
		{
		};

		// The same samples as int16 and as float give the same single-precision sums, so the int16
		// output must be exactly the float output rounded half away from zero and saturated.
		TEST_P(IqDemodulationRounding, int16OutputIsTheFloatSumRoundedAndSaturated)
		{
			const int axis = GetParam();
			const Eigen::Vector3i dimensions = dimensionsAlong(axis, 301);
			auto shorts = MemImage::create(ImageDescriptor(PixelType::Int16, dimensions.x(), dimensions.y(), dimensions.z()));
			auto floats = MemImage::create(ImageDescriptor(PixelType::Float, dimensions.x(), dimensions.y(), dimensions.z()));
			const double fd = 1e6;
			const ImageDescriptor& d = shorts->descriptor();
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						// A strong echo at the carrier along the axis, with a phase per line: after
						// mixing, 1 + cos(2 w t) times 30000 exceeds the int16 range on its peaks.
						const Eigen::Vector3i at(x, y, z);
						const int line = at.sum() - at[axis];
						const auto v = std::int16_t(
						    std::lround(30000 * std::cos(2 * M_PI * fd * at[axis] / kFs + 0.7 * line)));
						const std::size_t p = d.index(x, y, z);
						static_cast<std::int16_t*>(shorts->data())[p] = v;
						static_cast<float*>(floats->data())[p] = float(v);
					}
			const SharedImage shortInput(std::move(shorts));
			const SharedImage floatInput(std::move(floats));
			const IqDemodulation demodulation;
			// Cutoff 4 fd keeps the 2 fd component, which drives the sums beyond the int16 range.
			const auto shortResult = demodulation.demodulate(shortInput, kFs, fd, 2, axis, 4.0, 31);
			const auto floatResult = demodulation.demodulate(floatInput, kFs, fd, 2, axis, 4.0, 31);
			ASSERT_NE(shortResult, nullptr);
			ASSERT_NE(floatResult, nullptr);
			const std::vector<double> actual = samplesOf(shortResult->mem());
			const std::vector<double> sums = samplesOf(floatResult->mem());
			ASSERT_EQ(actual.size(), sums.size());
			int saturated = 0;
			for (std::size_t k = 0; k < actual.size(); ++k)
			{
				ASSERT_EQ(actual[k], int16Reference(sums[k])) << "value " << k << ", sum " << sums[k];
				saturated += std::abs(sums[k]) > 32767.5;
			}
			EXPECT_GT(saturated, 0) << "the case must reach the int16 limits";
			EXPECT_LT(saturated, int(actual.size()) / 2) << "and round most values";
		}

		INSTANTIATE_TEST_SUITE_P(Axes, IqDemodulationRounding, ::testing::Range(0, 3));

		TEST(IqDemodulationClosedForm, aPureCarrierGivesTheTapSumInIAndNothingInQ)
		{
			constexpr int n = 2000;
			constexpr int taps = 101;
			auto mem = MemImage::create(ImageDescriptor(PixelType::Float, 3, n, 1));
			auto& typed = static_cast<TypedImage<float>&>(*mem);
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < 3; ++x)
					typed.at(x, y) = float(std::cos(2 * M_PI * kFd * y / kFs));
			const SharedImage input(std::move(mem));
			const IqDemodulation demodulation;
			const auto result = demodulation.demodulate(input, kFs, kFd, 4, 1, 1.0, taps);
			ASSERT_NE(result, nullptr);
			ASSERT_EQ(result->descriptor().height, 500);

			const std::vector<float> h = lowpassTaps(kFs, kFd, taps);
			const double tapSum = std::accumulate(h.begin(), h.end(), 0.0);
			EXPECT_NEAR(tapSum, 1.0, 0.01);
			const auto& out = static_cast<const TypedImage<float>&>(result->mem());
			for (int o = 0; o < 500; ++o)
			{
				// Away from the ends every tap sees a sample; the 2 fd image of the mixing lies in
				// the stop band (about -50 dB).
				if (o * 4 < taps / 2 || o * 4 + taps / 2 >= n)
					continue;
				for (int x = 0; x < 3; ++x)
				{
					EXPECT_NEAR(out.at(x, o, 0, 0), tapSum, 5e-3) << "I at " << o;
					EXPECT_NEAR(out.at(x, o, 0, 1), 0.0, 5e-3) << "Q at " << o;
				}
			}
		}

		TEST(IqDemodulationClosedForm, outputLengthIsTheInputLengthOverDRoundedUp)
		{
			const struct
			{
				int samples, decimation, expected;
			} cases[] = {{2000, 4, 500}, {2000, 3, 667}, {2000, 1, 2000}, {1, 5, 1}, {7, 7, 1}, {8, 7, 2}};
			const IqDemodulation demodulation;
			for (const auto& c : cases)
			{
				const SharedImage input(randomImage(PixelType::Float, {c.samples, 2, 1}, 1, 3, -1, 1));
				const auto result = demodulation.demodulate(input, kFs, kFd, c.decimation, 0, 1.0, 11);
				ASSERT_NE(result, nullptr);
				EXPECT_EQ(result->descriptor().dimensions(), Eigen::Vector3i(c.expected, 2, 1))
				    << c.samples << " samples, D = " << c.decimation;
			}
		}

		TEST(IqDemodulationClosedForm, aZeroDemodulationFrequencyFiltersEverythingAway)
		{
			const SharedImage input(randomImage(PixelType::Float, {16, 100, 2}, 1, 5, -1, 1));
			const IqDemodulation demodulation;
			const auto result = demodulation.demodulate(input, kFs, 0.0, 2, 1, 1.0, 101);
			ASSERT_NE(result, nullptr);
			for (double v : samplesOf(result->mem()))
				ASSERT_EQ(v, 0.0);
		}

		TEST(IqDemodulationClosedForm, onlyChannelZeroOfEachPixelIsRead)
		{
			auto twoChannels = randomImage(PixelType::Float, {5, 90, 2}, 2, 8, -1, 1);
			auto firstChannel = MemImage::create(ImageDescriptor(PixelType::Float, 5, 90, 2, 1));
			for (std::size_t p = 0; p < firstChannel->descriptor().pixelCount(); ++p)
				static_cast<float*>(firstChannel->data())[p] = static_cast<const float*>(twoChannels->data())[2 * p];
			const IqDemodulation demodulation;
			const auto a = demodulation.demodulate(SharedImage(std::move(twoChannels)), kFs, kFd, 3, 1, 1.0, 21);
			const auto b = demodulation.demodulate(SharedImage(std::move(firstChannel)), kFs, kFd, 3, 1, 1.0, 21);
			ASSERT_NE(a, nullptr);
			ASSERT_NE(b, nullptr);
			EXPECT_EQ(samplesOf(a->mem()), samplesOf(b->mem()));
		}
	}
}
