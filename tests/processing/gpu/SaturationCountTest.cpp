// The saturation counts the kernels take while they store, per launch, against a count written
// here over the downloaded output: the 1-D filter and the IQ demodulation on the kernel's threads
// (axis 0) and on their CPU executions (axis 1), and the beamformer. Each case runs several
// launches in a row: none saturates, many do, every sample lands exactly on a limit without being
// clamped (still counted, as the warnings always counted it), and none again.
#include "BeamformingFixtures.h"

#include "processing/gpu/Beamforming.h"
#include "processing/gpu/ConvolutionFilter1D.h"
#include "processing/gpu/IqDemodulation.h"
#include "processing/gpu/SaturationCounter.h"

#include <velquari/Lib/MemImage.h>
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
		/// Samples (every channel of every element) of `image` equal to `low` or `high`.
		template <class T>
		std::uint64_t samplesAt(const MemImage& image, T low, T high)
		{
			const ImageDescriptor& d = image.descriptor();
			const T* samples = static_cast<const T*>(image.data());
			std::uint64_t found = 0;
			for (std::size_t i = 0; i < d.pixelCount() * std::size_t(d.channels); ++i)
				found += samples[i] == low || samples[i] == high;
			return found;
		}

		template <class T>
		std::uint64_t samplesAtTypeLimits(const MemImage& image)
		{
			if constexpr (std::is_integral_v<T>)
				return samplesAt<T>(image, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
			else
				return 0;
		}

		enum class Frame
		{
			None,     ///< every sample well inside the range
			Many,     ///< samples over the whole range: doubled, about half are clamped
			OnLimit,  ///< every sample doubled exactly onto the lower limit, not clamped
		};
		const char* const kFrameNames[] = {"none", "many", "on the limit"};

		/// 23 x 19 x 3 elements of 2 channels of T for `frame` (filtered with the single tap 2).
		template <class T>
		std::unique_ptr<TypedImage<T>> filterInput(Frame frame, unsigned seed)
		{
			auto image = std::make_unique<TypedImage<T>>(ImageDescriptor(pixelTypeOf<T>(), 23, 19, 3, 2));
			std::mt19937 generator(seed);
			const bool integral = std::is_integral_v<T>;
			const double low = integral ? double(std::numeric_limits<T>::lowest()) : -1e4;
			const double high = integral ? double(std::numeric_limits<T>::max()) : 1e4;
			for (std::size_t i = 0; i < image->size(); ++i)
			{
				double v = 0;
				if (frame == Frame::None)
					// Unsigned types: from 1, so that no doubled sample is 0, their lower limit.
					v = std::uniform_real_distribution<double>(low < 0 ? low / 4 : 1, high / 4)(generator);
				else if (frame == Frame::Many)
					v = std::uniform_real_distribution<double>(low, high)(generator);
				else
					v = low < 0 ? low / 2 : 0;
				image->pointer()[i] = integral ? T(std::trunc(v)) : T(v);
			}
			return image;
		}

		template <class T>
		void expectFilterCounts(const std::string& typeName)
		{
			TypedImage<float> taps(ImageDescriptor(PixelType::Float, 1, 1, 1, 1));
			taps.at(0, 0) = 2.0f;
			const ConvolutionFilter1D filter(taps);
			for (int axis : {0, 1})
			{
				unsigned seed = 5;
				for (Frame frame : {Frame::None, Frame::Many, Frame::OnLimit, Frame::None})
				{
					const std::string what = typeName + ", axis " + std::to_string(axis) + ", frame " +
					                         kFrameNames[int(frame)] + ", seed " + std::to_string(seed);
					SaturationCounter counter;
					const auto result = filter.apply(SharedImage(filterInput<T>(frame, seed++)), axis, &counter);
					ASSERT_NE(result, nullptr) << what;
					const MemImage& output = result->mem();
					const std::uint64_t expected = samplesAtTypeLimits<T>(output);
					EXPECT_EQ(counter.read(), expected) << what;
					if (!std::is_integral_v<T> || frame == Frame::None)
						EXPECT_EQ(expected, 0u) << what;
					else if (frame == Frame::OnLimit)
						EXPECT_EQ(expected, output.descriptor().pixelCount() * 2) << what;
					else
						EXPECT_GT(expected, output.descriptor().pixelCount() / 2) << what;
				}
			}
		}

		TEST(SaturationCountTest, theFilterCountsTheSamplesItStoresAtItsTypesLimitsPerLaunch)
		{
			expectFilterCounts<std::int16_t>("int16");
			expectFilterCounts<std::uint8_t>("uint8");
			expectFilterCounts<std::int8_t>("int8");
			expectFilterCounts<std::uint16_t>("uint16");
			expectFilterCounts<std::int32_t>("int32");
			expectFilterCounts<std::uint32_t>("uint32");
			expectFilterCounts<float>("float");
		}

		TEST(SaturationCountTest, aFilterLaunchWithoutACounterCountsNothingAndChangesNoOtherCounter)
		{
			TypedImage<float> taps(ImageDescriptor(PixelType::Float, 1, 1, 1, 1));
			taps.at(0, 0) = 2.0f;
			const ConvolutionFilter1D filter(taps);
			SaturationCounter unused;
			ASSERT_NE(filter.apply(SharedImage(filterInput<std::int16_t>(Frame::Many, 1)), 1), nullptr);
			EXPECT_EQ(unused.read(), 0u);
		}

		constexpr double kFs = 20e6;  // Hz
		constexpr double kFd = 4e6;   // Hz

		/// An echo at the carrier along `axis` of the given amplitude, with a phase per line; after
		/// mixing, 1 + cos(2 w t) times 30000 exceeds the int16 range on its peaks when the cutoff
		/// keeps 2 fd.
		template <class T>
		std::unique_ptr<TypedImage<T>> echo(int axis, double amplitude)
		{
			Eigen::Vector3i dimensions(7, 5, 3);
			dimensions[axis] = 64;
			auto image = std::make_unique<TypedImage<T>>(
			    ImageDescriptor(pixelTypeOf<T>(), dimensions.x(), dimensions.y(), dimensions.z(), 1));
			for (int z = 0; z < dimensions.z(); ++z)
				for (int y = 0; y < dimensions.y(); ++y)
					for (int x = 0; x < dimensions.x(); ++x)
					{
						const Eigen::Vector3i at(x, y, z);
						const int line = at.sum() - at[axis];
						image->at(x, y, z) = T(std::lround(amplitude * std::cos(2 * M_PI * kFd * at[axis] / kFs + 0.7 * line)));
					}
			return image;
		}

		TEST(SaturationCountTest, theIqDemodulationCountsTheInt16PartsItStoresAtTheLimitsPerLaunch)
		{
			const IqDemodulation demodulation;
			for (int axis : {0, 1})
				for (double amplitude : {100.0, 30000.0, 100.0, 30000.0})
				{
					const std::string what = "axis " + std::to_string(axis) + ", amplitude " + std::to_string(amplitude);
					SaturationCounter shorts, floats;
					const auto shortResult = demodulation.demodulate(SharedImage(echo<std::int16_t>(axis, amplitude)), kFs,
					                                                 kFd, 2, axis, 4.0, 31, &shorts);
					const auto floatResult = demodulation.demodulate(SharedImage(echo<float>(axis, amplitude)), kFs, kFd,
					                                                 2, axis, 4.0, 31, &floats);
					ASSERT_NE(shortResult, nullptr) << what;
					ASSERT_NE(floatResult, nullptr) << what;
					const std::uint64_t expected =
					    samplesAt<std::int16_t>(shortResult->mem(), std::int16_t(-32768), std::int16_t(32767));
					EXPECT_EQ(shorts.read(), expected) << what;
					EXPECT_EQ(floats.read(), 0u) << what << ": float output saturates nothing";
					if (amplitude < 1000)
						EXPECT_EQ(expected, 0u) << what;
					else
						EXPECT_GT(expected, 10u) << what;
				}
		}

		TEST(SaturationCountTest, theBeamformerCountsTheInt16SamplesItStoresAtPlusMinus32767PerLaunch)
		{
			const FrameAcquisition acquisition = Testing::planeWaveAcquisition();
			const Beamforming beamforming(acquisition);
			const auto map = SharedImage(Testing::samplingMap(24, 40, 1, -2.2, 2.2, 2, 19));
			for (int components : {1, 2})
				for (bool compounding : {true, false})
				{
					const int slices = compounding ? 1 : int(acquisition.events().size());
					const auto geometry = Testing::outputGeometry(PixelType::Int16, components, 24, 40, slices);
					const SharedImage data(
					    Testing::randomChannelData(acquisition, PixelType::Int16, components, ChannelDataLayout(), 3));
					// Scaling 0 stores 0 or the mask value; 1e-4 keeps every sum far inside the range.
					for (double scaling : {0.0, 1000.0, 1e-4, 1000.0})
					{
						const std::string what = std::to_string(components) + " channel(s), compounding " +
						                         std::to_string(compounding) + ", scaling " + std::to_string(scaling);
						SaturationCounter counter;
						const auto result = beamforming.beamform(data, ChannelDataLayout(), *geometry, map, 1.0, scaling,
						                                         BeamformerType::UnweightedDas, compounding, &counter);
						ASSERT_NE(result, nullptr) << what;
						const std::uint64_t expected =
						    samplesAt<std::int16_t>(result->mem(), std::int16_t(-32767), std::int16_t(32767));
						EXPECT_EQ(counter.read(), expected) << what;
						if (scaling < 1)
							EXPECT_EQ(expected, 0u) << what;
						else
							EXPECT_GT(expected, result->descriptor().pixelCount() / 4) << what;
					}
				}
		}
	}
}
