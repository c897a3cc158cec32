// The CPU executions of the 1-D convolution and IQ demodulation kernels against the kernels'
// per-element bodies, byte for byte (both use single-precision fused multiply-adds, which round
// once whether a library call or an instruction computes them): every element type, both axes
// they serve, several channels per element, rows that are no multiple of the SIMD width, tap
// counts longer than the axis, decimation factors, and sums that saturate integer outputs; and the
// eight-lane roundings against the bodies' own.
#include "processing/gpu/BeamformingBody.h"
#include "processing/gpu/ConvolutionFilter1DBody.h"
#include "processing/gpu/ConvolutionFilter1DCpuExecution.h"
#include "processing/gpu/CpuLanes.h"
#include "processing/gpu/IqDemodulationBody.h"
#include "processing/gpu/IqDemodulationCpuExecution.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#if VELQUARI_CUDA_CPU
namespace Velquari::US::GPU
{
	namespace
	{
		/// Random samples of type T over most of its range (with outliers for the integer types).
		template <class T>
		std::shared_ptr<CUDA::DeviceBufferImage> randomImage(const ImageDescriptor& d, std::uint32_t seed)
		{
			// Every seventh sample spans the full range and the rest only 30 % of it. Integer
			// types use their maximum as the range and float uses 1000. Unsigned types take the
			// absolute value, and T(v) truncates toward zero.
			auto image = MemImage::create(d);
			std::mt19937 generator(seed);
			std::uniform_real_distribution<double> unit(-1, 1);
			const double range = std::is_floating_point_v<T> ? 1000.0 : double(std::numeric_limits<T>::max());
			T* samples = static_cast<T*>(image->data());
			for (std::size_t i = 0; i < std::size_t(d.width) * d.height * d.slices * d.channels; ++i)
			{
				double v = unit(generator) * range * (i % 7 == 0 ? 1.0 : 0.3);
				if constexpr (!std::is_signed_v<T>)
					v = std::abs(v);
				samples[i] = T(v);
			}
			return CUDA::DeviceBufferImage::convertFromMem(*image);
		}

		// Taps are drawn from [-0.7, 1.3), so sums mix signs. They are stored as a float row of
		// the given length.
		std::shared_ptr<CUDA::DeviceBufferImage> tapsImage(int length, std::uint32_t seed)
		{
			auto taps = MemImage::create(ImageDescriptor(PixelType::Float, length, 1, 1, 1));
			std::mt19937 generator(seed);
			std::uniform_real_distribution<float> value(-0.7f, 1.3f);
			for (int k = 0; k < length; ++k)
				static_cast<float*>(taps->data())[k] = value(generator);
			return CUDA::DeviceBufferImage::convertFromMem(*taps);
		}

		// The byte count comes from a's descriptor, so both images must have the same shape. A
		// mismatch in any byte fails the comparison.
		bool sameBytes(const CUDA::DeviceBufferImage& a, const CUDA::DeviceBufferImage& b)
		{
			const auto ma = a.convertToMem(), mb = b.convertToMem();
			const ImageDescriptor& d = ma->descriptor();
			return std::memcmp(ma->data(), mb->data(),
			                   std::size_t(d.width) * d.height * d.slices * std::size_t(a.bytesPerElement())) == 0;
		}

		// Axis 1 filters along the height and axis 2 along the slices. Widths 37, 19 and 3 are no
		// multiple of the SIMD width, and 51 taps exceed every axis length here. The per-element
		// body fills the expected image pixel by pixel before the CPU path runs on its own output
		// buffer.
		template <class T>
		void expectFilterEqualsBody(const std::string& type)
		{
			struct Shape
			{
				int width, height, slices, channels;
			};
			for (const Shape s : {Shape{37, 23, 3, 1}, Shape{128, 40, 2, 1}, Shape{19, 6, 9, 2}, Shape{3, 5, 4, 3}})
				for (const int axis : {1, 2})
					for (const int length : {1, 2, 7, 51})
					{
						const std::string what = type + ", " + std::to_string(s.width) + " x " + std::to_string(s.height) +
						                         " x " + std::to_string(s.slices) + " with " + std::to_string(s.channels) +
						                         " channels, axis " + std::to_string(axis) + ", " + std::to_string(length) +
						                         " taps";
						const ImageDescriptor d(pixelTypeOf<T>(), s.width, s.height, s.slices, s.channels);
						const auto input = randomImage<T>(d, std::uint32_t(length * 3 + axis));
						const auto taps = tapsImage(length, std::uint32_t(length));
						CUDA::DeviceBufferImage perElement(d), onCpu(d);
						const CUDA::KernelBuffer in = input->kernelBuffer(), tp = taps->kernelBuffer();
						const CUDA::KernelBuffer expected = perElement.kernelBuffer();
						for (int z = 0; z < d.slices; ++z)
							for (int y = 0; y < d.height; ++y)
								for (int x = 0; x < d.width; ++x)
									if (axis == 1)
										ConvolutionFilter1DBody::filterElement<T, 1>(in, expected, tp, x, y, z);
									else
										ConvolutionFilter1DBody::filterElement<T, 2>(in, expected, tp, x, y, z);
						// The CPU path must accept every one of these buffers, or the comparison
						// would not exercise it.
						ASSERT_TRUE(canFilterOnCpu(in, onCpu.kernelBuffer(), tp, axis)) << what;
						filterOnCpu<T>(in, onCpu.kernelBuffer(), tp, axis);
						ASSERT_TRUE(sameBytes(perElement, onCpu)) << what;
					}
		}

		TEST(ChannelProcessingCpuExecutionTest, theFilterEqualsThePerElementBodyForEveryElementType)
		{
			expectFilterEqualsBody<std::int8_t>("int8");
			expectFilterEqualsBody<std::uint8_t>("uint8");
			expectFilterEqualsBody<std::int16_t>("int16");
			expectFilterEqualsBody<std::uint16_t>("uint16");
			expectFilterEqualsBody<std::int32_t>("int32");
			expectFilterEqualsBody<std::uint32_t>("uint32");
			expectFilterEqualsBody<float>("float");
		}

		// Axis 0 and a buffer whose devicePointer is 0 are both rejected by canFilterOnCpu.
		TEST(ChannelProcessingCpuExecutionTest, theFilterLeavesAxisZeroAndSurfacesToTheKernel)
		{
			const ImageDescriptor d(PixelType::Float, 8, 8, 1, 1);
			CUDA::DeviceBufferImage input(d), output(d);
			const auto taps = tapsImage(3, 1);
			EXPECT_FALSE(canFilterOnCpu(input.kernelBuffer(), output.kernelBuffer(), taps->kernelBuffer(), 0));
			CUDA::KernelBuffer surface = input.kernelBuffer();
			surface.devicePointer = 0;
			EXPECT_FALSE(canFilterOnCpu(surface, output.kernelBuffer(), taps->kernelBuffer(), 1));
		}

		template <class Sample>
		void expectDemodulationEqualsBody(const std::string& type)
		{
			struct Shape
			{
				int width, height, slices;
			};
			for (const Shape s : {Shape{37, 50, 3}, Shape{128, 64, 2}, Shape{5, 9, 11}})
				for (const int axis : {1, 2})
					for (const int decimation : {1, 3, 4})
						for (const int length : {1, 15, 101})
						{
							const std::string what = type + ", " + std::to_string(s.width) + " x " + std::to_string(s.height) +
							                         " x " + std::to_string(s.slices) + ", axis " + std::to_string(axis) +
							                         ", decimation " + std::to_string(decimation) + ", " +
							                         std::to_string(length) + " taps";
							const ImageDescriptor d(pixelTypeOf<Sample>(), s.width, s.height, s.slices, 1);
							const auto input = randomImage<Sample>(d, std::uint32_t(decimation + length));
							const int n = axis == 1 ? s.height : s.slices;
							const int m = (n + decimation - 1) / decimation;
							const auto carrier = randomImage<float>(ImageDescriptor(PixelType::Float, n, 1, 1, 2), 9);
							const auto taps = tapsImage(length, std::uint32_t(length + 1));
							ImageDescriptor out = d;
							out.channels = 2;
							(axis == 1 ? out.height : out.slices) = m;
							CUDA::DeviceBufferImage perElement(out), onCpu(out);

							DemodulationKernelArguments a{input->kernelBuffer(), perElement.kernelBuffer(),
							                              carrier->kernelBuffer(), taps->kernelBuffer(), decimation};
							for (int z = 0; z < out.slices; ++z)
								for (int y = 0; y < out.height; ++y)
									for (int x = 0; x < out.width; ++x)
										if (axis == 1)
											IqDemodulationBody::demodulateElement<Sample, 1>(a, x, y, z);
										else
											IqDemodulationBody::demodulateElement<Sample, 2>(a, x, y, z);
							// The same arguments are reused with only the output swapped, so both
							// runs see identical inputs, carrier and taps.
							a.output = onCpu.kernelBuffer();
							// The sample size in bytes is passed so the check can match it against
							// the buffers.
							ASSERT_TRUE(canDemodulateOnCpu(a, axis, int(sizeof(Sample)))) << what;
							demodulateOnCpu<Sample>(a, axis);
							ASSERT_TRUE(sameBytes(perElement, onCpu)) << what;
						}
		}

		TEST(ChannelProcessingCpuExecutionTest, sixteenBitLanesRoundAndSaturateLikeTheBodies)
		{
			const float inf = std::numeric_limits<float>::infinity();
			const float values[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f,
			                        32766.5f, 32767.5f, -32767.5f, -32768.5f, 8388607.5f, -8388607.5f, 1e10f, -1e10f,
			                        inf, -inf, std::numeric_limits<float>::quiet_NaN(),
			                        std::numeric_limits<float>::denorm_min(), 12345.4f, -12345.6f};
			// Values are loaded kLanes at a time. The last group is padded with zeros from splat,
			// and only filled lanes are compared.
			for (std::size_t i = 0; i < std::size(values); i += CpuLanes::kLanes)
			{
				CpuLanes::FloatV lanes = CpuLanes::splat(0.0f);
				for (int l = 0; l < CpuLanes::kLanes && i + std::size_t(l) < std::size(values); ++l)
					lanes[l] = values[i + std::size_t(l)];
				std::int16_t stored[CpuLanes::kLanes];
				// The lane store must agree with both the filter's and the demodulator's scalar
				// int16 conversions, including halves, saturation, infinities and NaN.
				CpuLanes::storeInt16Lanes(stored, lanes);
				for (int l = 0; l < CpuLanes::kLanes && i + std::size_t(l) < std::size(values); ++l)
				{
					EXPECT_EQ(stored[l], ConvolutionFilter1DBody::storeSample<std::int16_t>(lanes[l])) << lanes[l];
					EXPECT_EQ(stored[l], IqDemodulationBody::toInt16(lanes[l])) << lanes[l];
				}
			}
		}

		TEST(ChannelProcessingCpuExecutionTest, intLanesRoundAndSaturateLikeTheBeamformersApertureWidth)
		{
			const float inf = std::numeric_limits<float>::infinity();
			// 2147483520 is the largest float below 2^31, and 2147483648 is the first float past
			// the int32 maximum. These values probe the saturation edge.
			const float values[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -2.5f, 0.49999997f, 12345.5f,
			                        2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 1e20f, -1e20f,
			                        inf, -inf, std::numeric_limits<float>::quiet_NaN(), 8388607.5f};
			for (std::size_t i = 0; i < std::size(values); i += CpuLanes::kLanes)
			{
				CpuLanes::FloatV lanes = CpuLanes::splat(0.0f);
				for (int l = 0; l < CpuLanes::kLanes && i + std::size_t(l) < std::size(values); ++l)
					lanes[l] = values[i + std::size_t(l)];
				const CpuLanes::IntV rounded = CpuLanes::roundToIntLanes(lanes);
				for (int l = 0; l < CpuLanes::kLanes && i + std::size_t(l) < std::size(values); ++l)
					EXPECT_EQ(rounded[l], BeamformingBody::roundToInt(lanes[l])) << lanes[l];
			}
		}

		TEST(ChannelProcessingCpuExecutionTest, theDemodulatorEqualsThePerElementBody)
		{
			expectDemodulationEqualsBody<short>("int16");
			expectDemodulationEqualsBody<float>("float");
		}
	}
}
#endif
