// The per-sample pieces of the demodulation kernel on the CPU: the int16 store against a
// special-value table, and one output sample against its sum written out by hand.
#include "processing/gpu/IqDemodulationBody.h"

#include <velquari/CUDA/Config.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace Velquari::US::GPU::IqDemodulationBody
{
	namespace
	{
		TEST(IqDemodulationBodyTest, int16StoreRoundsHalfAwayFromZeroAndSaturates)
		{
			const float inf = std::numeric_limits<float>::infinity();
			// A floor(x + 0.5) rounding would give 1 here, because the float sum rounds up to 1.0,
			// so this case rules that shortcut out.
			const float below = std::nextafter(0.5f, 0.0f);  // the largest float below 0.5
			const struct
			{
				float value;
				short expected;
			} cases[] = {{0.0f, 0},
			             {-0.0f, 0},
			             {0.5f, 1},
			             {-0.5f, -1},
			             {below, 0},
			             {-below, 0},
			             {1.5f, 2},
			             {2.5f, 3},
			             {-2.5f, -3},
			             {2.4999998f, 2},
			             {8388607.5f, 32767},
			             {32766.5f, 32767},
			             {32767.0f, 32767},
			             {32767.4f, 32767},
			             {32767.5f, 32767},
			             {-32767.5f, -32768},
			             {-32768.0f, -32768},
			             {-32768.5f, -32768},
			             {1e10f, 32767},
			             {-1e10f, -32768},
			             {std::numeric_limits<float>::max(), 32767},
			             {std::numeric_limits<float>::lowest(), -32768},
			             {std::numeric_limits<float>::denorm_min(), 0},
			             {inf, 32767},
			             {-inf, -32768},
			             {std::numeric_limits<float>::quiet_NaN(), 0}};
			for (const auto& c : cases)
				EXPECT_EQ(toInt16(c.value), c.expected) << "value " << c.value;
		}

		struct Buffers
		{
			std::vector<float> input, carrier, filter, output;

			// The rows are packed, so the pitch is width times element bytes. devicePointer holds
			// the host address, so the vector must not reallocate once the buffer has been built.
			CUDA::KernelBuffer linear(std::vector<float>& v, int width, int height, int depth, int channels)
			{
				CUDA::KernelBuffer b;
				b.dimX = width;
				b.dimY = height;
				b.dimZ = depth;
				b.bytesPerElement = int(sizeof(float)) * channels;
				b.rowPitch = std::uint64_t(b.bytesPerElement) * std::uint64_t(width);
				b.devicePointer = std::uint64_t(reinterpret_cast<std::uintptr_t>(v.data()));
				return b;
			}
		};

		TEST(IqDemodulationBodyTest, oneOutputSampleSumsMixedSamplesUnderTheTapsAroundItsStart)
		{
			// Input along z: 9 samples 1..9 at (1, 0, s) of a 2 x 1 x 9 image; 5 taps; D = 2.
			Buffers b;
			// A 2 x 1 x 9 image with one channel: sample s of pixel x = 1 sits at float 2s + 1,
			// and pixel 0 stays zero.
			b.input.assign(2 * 9, 0.0f);
			for (int s = 0; s < 9; ++s)
				b.input[std::size_t(2 * s + 1)] = float(s + 1);
			for (int s = 0; s < 9; ++s)
			{
				b.carrier.push_back(float(s % 3));  // cos part
				b.carrier.push_back(-float(s));     // sin part
			}
			b.filter = {0.5f, -1.0f, 2.0f, 0.25f, 4.0f};
			b.output.assign(2 * 2 * 1 * 5, 0.0f);
			DemodulationKernelArguments a;
			a.input = b.linear(b.input, 2, 1, 9, 1);
			a.output = b.linear(b.output, 2, 1, 5, 2);
			a.carrier = b.linear(b.carrier, 9, 1, 1, 2);
			a.filter = b.linear(b.filter, 5, 1, 1, 1);
			a.decimationFactor = 2;

			// Output o is centred on input 2o, and tap k + 2 multiplies sample 2o + k. For o = 0
			// only s = 0..2 remain: I = 0*1*2 + 1*2*0.25 + 2*3*4 = 24.5, and Q = -24.5.
			for (int o = 0; o < 5; ++o)
			{
				double i = 0, q = 0;
				for (int k = -2; k <= 2; ++k)
				{
					const int s = 2 * o + k;
					if (s < 0 || s > 8)
						continue;
					i += b.carrier[std::size_t(2 * s)] * double(s + 1) * b.filter[std::size_t(k + 2)];
					q += b.carrier[std::size_t(2 * s + 1)] * double(s + 1) * b.filter[std::size_t(k + 2)];
				}
				// Computes output element (1, 0, o) along axis 2, which is z.
				demodulateElement<float, 2>(a, 1, 0, o);
				EXPECT_FLOAT_EQ(b.output[std::size_t(4 * o + 2)], float(i)) << "I of output " << o;
				EXPECT_FLOAT_EQ(b.output[std::size_t(4 * o + 3)], float(q)) << "Q of output " << o;
				EXPECT_EQ(b.output[std::size_t(4 * o)], 0.0f) << "pixel 0 is not written by pixel 1's thread";
			}
		}

#if VELQUARI_CUDA_CPU
		/// A KernelBuffer over host bytes, linear or as a surface over the same memory.
		class HostBuffer
		{
		public:
			HostBuffer(int width, int height, int depth, int bytesPerElement)
			    : m_bytes(std::size_t(width) * height * depth * bytesPerElement)
			{
				m_linear.dimX = width;
				m_linear.dimY = height;
				m_linear.dimZ = depth;
				m_linear.bytesPerElement = bytesPerElement;
				m_linear.rowPitch = std::uint64_t(width) * std::uint64_t(bytesPerElement);
				m_linear.devicePointer = std::uint64_t(reinterpret_cast<std::uintptr_t>(m_bytes.data()));
				EXPECT_EQ(CUDA::createLinearSurface(&m_surface, m_bytes.data(), m_linear.rowPitch, height, depth,
				                                    m_linear.rowPitch),
				          cudaSuccess);
			}
			// The class cannot be copied, because a copy would destroy the same surface object a
			// second time.
			~HostBuffer() { cudaDestroySurfaceObject(m_surface); }
			HostBuffer(const HostBuffer&) = delete;
			HostBuffer& operator=(const HostBuffer&) = delete;

			CUDA::KernelBuffer linear() const { return m_linear; }
			CUDA::KernelBuffer surface() const
			{
				CUDA::KernelBuffer b = m_linear;
				// Clearing the pointer forces the kernel to go through the surface to reach these
				// bytes.
				b.devicePointer = 0;
				b.surface = m_surface;
				return b;
			}
			std::vector<unsigned char>& bytes() { return m_bytes; }

		private:
			std::vector<unsigned char> m_bytes;
			CUDA::KernelBuffer m_linear;
			cudaSurfaceObject_t m_surface = 0;
		};

		template <class Sample, int Axis>
		void expectSurfacesReadLikeLinearBuffers()
		{
			// m = ceil(23 / 3) = 8 outputs along the filtered axis.
			constexpr int n = 23, taps = 9, decimation = 3, m = (n + decimation - 1) / decimation;
			int dims[3] = {3, 2, 2};
			dims[Axis] = n;
			int outDims[3] = {dims[0], dims[1], dims[2]};
			outDims[Axis] = m;
			HostBuffer input(dims[0], dims[1], dims[2], int(sizeof(Sample)));
			HostBuffer carrier(n, 1, 1, int(sizeof(float2)));
			HostBuffer filter(taps, 1, 1, int(sizeof(float)));
			HostBuffer linearOutput(outDims[0], outDims[1], outDims[2], int(2 * sizeof(Sample)));
			HostBuffer surfaceOutput(outDims[0], outDims[1], outDims[2], int(2 * sizeof(Sample)));
			std::mt19937 generator(Axis);
			std::uniform_real_distribution<float> value(-100, 100);
			const auto fill = [&](std::vector<unsigned char>& bytes, bool integral) {
				for (std::size_t k = 0; k + sizeof(float) <= bytes.size(); k += integral ? sizeof(short) : sizeof(float))
				{
					if (integral)
					{
						// short() truncates toward zero; the values lie within +-100.
						const short v = short(value(generator));
						std::memcpy(&bytes[k], &v, sizeof v);
					}
					else
					{
						const float v = value(generator);
						std::memcpy(&bytes[k], &v, sizeof v);
					}
				}
			};
			fill(input.bytes(), sizeof(Sample) == sizeof(short));
			fill(carrier.bytes(), false);
			fill(filter.bytes(), false);

			// The aggregate order is input, output, carrier, filter, decimation factor.
			DemodulationKernelArguments linear{input.linear(), linearOutput.linear(), carrier.linear(), filter.linear(),
			                                   decimation};
			DemodulationKernelArguments surface{input.surface(), surfaceOutput.surface(), carrier.surface(),
			                                    filter.surface(), decimation};
			for (int z = 0; z < outDims[2]; ++z)
				for (int y = 0; y < outDims[1]; ++y)
					for (int x = 0; x < outDims[0]; ++x)
					{
						// Both variants compute every output element from the same input bytes, so
						// any difference comes from surface access alone.
						demodulateElement<Sample, Axis>(linear, x, y, z);
						demodulateElement<Sample, Axis>(surface, x, y, z);
					}
			EXPECT_EQ(linearOutput.bytes(), surfaceOutput.bytes()) << "axis " << Axis;
			const auto& written = linearOutput.bytes();
			// Both outputs start zero-filled, so this check catches a case where neither variant
			// wrote anything, which the equality above would miss.
			EXPECT_NE(std::count(written.begin(), written.end(), 0), std::ptrdiff_t(written.size())) << "axis " << Axis;
		}

		TEST(IqDemodulationBodyTest, surfacesAreReadAndWrittenLikeLinearBuffers)
		{
			// Covers short and float samples along each of the three axes.
			expectSurfacesReadLikeLinearBuffers<short, 0>();
			expectSurfacesReadLikeLinearBuffers<short, 1>();
			expectSurfacesReadLikeLinearBuffers<short, 2>();
			expectSurfacesReadLikeLinearBuffers<float, 0>();
			expectSurfacesReadLikeLinearBuffers<float, 1>();
			expectSurfacesReadLikeLinearBuffers<float, 2>();
		}
#endif
	}
}
