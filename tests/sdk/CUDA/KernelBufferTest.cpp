/*
 * Checks that KernelBuffer is a trivially copyable 48-byte record with fixed field offsets, and
 * that extent maps axes 0, 1 and 2 to dimX, dimY and dimZ. Under the CPU build, readElement and
 * writeElement run over hand-built memory, reached through a device pointer or a surface. Their
 * results are compared byte for byte with ElementMemory's brute-force addresses. Further tests
 * drive surfaces directly: out-of-range accesses trap, the zero and clamp boundary modes do not,
 * creation and destruction check their arguments, and a surface answers only reads of its own
 * dimensionality.
 */
#include <velquari/CUDA/KernelBuffer.h>
#include <velquari/CUDA/KernelBufferAccess.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Velquari::CUDA
{
	namespace
	{
		TEST(KernelBufferTest, isThe48ByteRecordKernelsRead)
		{
			EXPECT_EQ(sizeof(KernelBuffer), 48u);
			EXPECT_EQ(offsetof(KernelBuffer, dimX), 0u);
			EXPECT_EQ(offsetof(KernelBuffer, dimY), 4u);
			EXPECT_EQ(offsetof(KernelBuffer, dimZ), 8u);
			EXPECT_EQ(offsetof(KernelBuffer, devicePointer), 16u);
			EXPECT_EQ(offsetof(KernelBuffer, rowPitch), 24u);
			EXPECT_EQ(offsetof(KernelBuffer, bytesPerElement), 32u);
			EXPECT_EQ(offsetof(KernelBuffer, surface), 40u);
			EXPECT_TRUE(std::is_trivially_copyable_v<KernelBuffer>);
		}

		TEST(KernelBufferTest, extentNamesTheAxes)
		{
			KernelBuffer b;
			b.dimX = 7;
			b.dimY = 5;
			b.dimZ = 3;
			EXPECT_EQ(extent(b, 0), 7);
			EXPECT_EQ(extent(b, 1), 5);
			EXPECT_EQ(extent(b, 2), 3);
		}

#if VELQUARI_CUDA_CPU
		// Whether a case reaches its elements through a raw device pointer or through a surface
		// object.
		enum class Form
		{
			Linear,
			Surface
		};

		struct AccessCase
		{
			int dimX, dimY, dimZ;
			Form form;
		};

		std::string describe(const AccessCase& c)
		{
			return std::to_string(c.dimX) + "x" + std::to_string(c.dimY) + "x" + std::to_string(c.dimZ) +
			       (c.form == Form::Linear ? " linear" : " surface");
		}

		// Element memory laid out by hand: rows padded beyond the elements and elements wider than
		// the type read from them (a multi-channel pixel), so that a wrong stride shows.
		template <class T>
		class ElementMemory
		{
		public:
			// Each element takes three times sizeof(T) and each row 32 bytes of padding, so a
			// float case of width 5 has 12-byte elements and a 92-byte pitch; an accessor stepping
			// by sizeof(T) or by the unpadded row width reads the wrong bytes.
			explicit ElementMemory(const AccessCase& c)
			    : m_case(c), m_bytesPerElement(int(sizeof(T)) * 3), m_rowPitch(std::size_t(c.dimX) * m_bytesPerElement + 32),
			      m_bytes(m_rowPitch * c.dimY * c.dimZ)
			{
				// Filling byte n with n * 7 + 1 makes neighbouring bytes differ, so a read from a
				// shifted address returns a different value.
				for (std::size_t n = 0; n < m_bytes.size(); ++n)
					m_bytes[n] = static_cast<unsigned char>(n * 7 + 1);
				if (c.form == Form::Surface)
				{
					// The surface gets the element row width in bytes and the padded pitch, so it
					// spans the same memory as the linear form.
					EXPECT_EQ(createLinearSurface(&m_surface, m_bytes.data(), std::size_t(c.dimX) * m_bytesPerElement, c.dimY,
					                              c.dimZ, m_rowPitch),
					          cudaSuccess);
				}
			}
			~ElementMemory()
			{
				if (m_surface)
					cudaDestroySurfaceObject(m_surface);
			}

			KernelBuffer buffer() const
			{
				KernelBuffer b;
				b.dimX = m_case.dimX;
				b.dimY = m_case.dimY;
				b.dimZ = m_case.dimZ;
				b.rowPitch = m_rowPitch;
				b.bytesPerElement = m_bytesPerElement;
				// Only one of the pointer and the surface is set, so each form goes through its
				// own access path.
				if (m_case.form == Form::Linear)
					b.devicePointer = reinterpret_cast<std::uintptr_t>(m_bytes.data());
				else
					b.surface = m_surface;
				return b;
			}

			/// The brute-force address of element (x, y, z).
			std::size_t offset(int x, int y, int z) const
			{
				// For example, in the float case 4x3x2 (12-byte elements, 80-byte pitch), element
				// (1, 2, 1) sits at (1 * 3 + 2) * 80 + 12 = 412.
				return (std::size_t(z) * m_case.dimY + std::size_t(y)) * m_rowPitch + std::size_t(x) * m_bytesPerElement;
			}
			T at(int x, int y, int z) const
			{
				T value;
				std::memcpy(&value, m_bytes.data() + offset(x, y, z), sizeof(T));
				return value;
			}
			const std::vector<unsigned char>& bytes() const { return m_bytes; }

		private:
			AccessCase m_case;
			int m_bytesPerElement;
			std::size_t m_rowPitch;
			std::vector<unsigned char> m_bytes;
			cudaSurfaceObject_t m_surface = 0;
		};

		template <class T>
		bool sameBytes(const T& a, const T& b)
		{
			// Bytewise comparison lets fill patterns that happen to be NaN in float or double
			// elements still compare equal.
			return std::memcmp(&a, &b, sizeof(T)) == 0;
		}

		template <class T>
		T distinctValue(int x, int y, int z)
		{
			// Each byte depends on the coordinates and on its own index, so neighbouring elements
			// and the bytes within one element get different values.
			T value;
			unsigned char raw[sizeof(T)];
			for (std::size_t k = 0; k < sizeof(T); ++k)
				raw[k] = static_cast<unsigned char>(200 - x * 3 - y * 11 - z * 29 - int(k));
			std::memcpy(&value, raw, sizeof(T));
			return value;
		}

		// The last pair keeps one row per slice, so a layout that drops the depth axis when the
		// height is 1 is caught.
		const AccessCase kAccessCases[] = {
		    {7, 1, 1, Form::Linear},  {7, 1, 1, Form::Surface},  // 1-D
		    {5, 3, 1, Form::Linear},  {5, 3, 1, Form::Surface},  // 2-D
		    {4, 3, 2, Form::Linear},  {4, 3, 2, Form::Surface},  // 3-D
		    {4, 1, 3, Form::Linear},  {4, 1, 3, Form::Surface},  // 3-D although one row per slice
		};

		template <class T>
		class KernelBufferAccessTest : public ::testing::Test
		{
		};
		using AccessTypes = ::testing::Types<std::int8_t, short, float, double, short2, float2, float3, float4>;
		TYPED_TEST_SUITE(KernelBufferAccessTest, AccessTypes);

		TYPED_TEST(KernelBufferAccessTest, readElementLoadsFromTheAddressOfTheLayout)
		{
			using T = TypeParam;
			for (const AccessCase& c : kAccessCases)
			{
				ElementMemory<T> memory(c);
				const KernelBuffer b = memory.buffer();
				for (int z = 0; z < c.dimZ; ++z)
					for (int y = 0; y < c.dimY; ++y)
						for (int x = 0; x < c.dimX; ++x)
							ASSERT_TRUE(sameBytes(readElement<T>(b, x, y, z), memory.at(x, y, z)))
							    << describe(c) << " at (" << x << ", " << y << ", " << z << ")";
				ASSERT_EQ(cudaPeekAtLastError(), cudaSuccess) << describe(c);
			}
		}

		TYPED_TEST(KernelBufferAccessTest, writeElementStoresAtTheAddressOfTheLayoutAndNowhereElse)
		{
			using T = TypeParam;
			for (const AccessCase& c : kAccessCases)
			{
				ElementMemory<T> memory(c);
				// Snapshot of the untouched bytes, so the full comparison below also proves that
				// padding and element bytes beyond sizeof(T) were left alone.
				const std::vector<unsigned char> before = memory.bytes();
				const KernelBuffer b = memory.buffer();
				for (int z = 0; z < c.dimZ; ++z)
					for (int y = 0; y < c.dimY; ++y)
						for (int x = 0; x < c.dimX; ++x)
							writeElement<T>(b, x, y, z, distinctValue<T>(x, y, z));

				std::vector<unsigned char> expected = before;
				for (int z = 0; z < c.dimZ; ++z)
					for (int y = 0; y < c.dimY; ++y)
						for (int x = 0; x < c.dimX; ++x)
						{
							const T value = distinctValue<T>(x, y, z);
							std::memcpy(expected.data() + memory.offset(x, y, z), &value, sizeof(T));
						}
				for (std::size_t n = 0; n < expected.size(); ++n)
					ASSERT_EQ(memory.bytes()[n], expected[n]) << describe(c) << ", byte " << n;
				ASSERT_EQ(cudaPeekAtLastError(), cudaSuccess) << describe(c);
			}
		}

		TEST(KernelBufferSurfaceTest, anAccessOutsideTheSurfaceIsTrappedAndReported)
		{
			ElementMemory<float> memory({4, 3, 1, Form::Surface});
			const std::vector<unsigned char> before = memory.bytes();
			const KernelBuffer b = memory.buffer();
			ASSERT_EQ(cudaGetLastError(), cudaSuccess);

			// Each out-of-range access returns 0 or writes nothing and sets
			// cudaErrorIllegalAddress, which each cudaGetLastError returns and clears; x = 4 and y
			// = 3 are one past the 4x3 extent.
			EXPECT_EQ(readElement<float>(b, 4, 0, 0), 0.0f);
			EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
			writeElement<float>(b, 0, 3, 0, 1.0f);
			EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
			writeElement<float>(b, -1, 0, 0, 1.0f);
			EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
			EXPECT_EQ(memory.bytes(), before);
			EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the fault is reported once";
		}

		TEST(KernelBufferSurfaceTest, boundaryModesZeroAndClampDoNotTrap)
		{
			std::vector<float> values = {1.0f, 2.0f, 3.0f};
			cudaSurfaceObject_t s = 0;
			// Three floats in one row; surf1Dread takes x in bytes, so 12 is just past the end,
			// and clamping pins 40 to the last element and -8 to the first instead of trapping.
			ASSERT_EQ(createLinearSurface(&s, values.data(), 3 * sizeof(float), 1, 1, 3 * sizeof(float)), cudaSuccess);
			EXPECT_EQ(surf1Dread<float>(s, 12, cudaBoundaryModeZero), 0.0f);
			EXPECT_EQ(surf1Dread<float>(s, 40, cudaBoundaryModeClamp), 3.0f);
			EXPECT_EQ(surf1Dread<float>(s, -8, cudaBoundaryModeClamp), 1.0f);
			EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
			EXPECT_EQ(cudaDestroySurfaceObject(s), cudaSuccess);
		}

		TEST(KernelBufferSurfaceTest, surfacesAreCheckedWhenCreatedAndDestroyed)
		{
			std::vector<unsigned char> memory(64);
			cudaSurfaceObject_t s = 0;
			EXPECT_EQ(createLinearSurface(&s, memory.data(), 16, 2, 1, 8), cudaErrorInvalidValue) << "row wider than pitch";
			EXPECT_EQ(createLinearSurface(&s, memory.data(), 16, 0, 1, 16), cudaErrorInvalidValue) << "no rows";
			EXPECT_EQ(createLinearSurface(&s, nullptr, 16, 1, 1, 16), cudaErrorInvalidValue) << "no memory";
			EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

			ASSERT_EQ(createLinearSurface(&s, memory.data(), 16, 2, 2, 16), cudaSuccess);
			EXPECT_NE(s, 0u);
			EXPECT_EQ(cudaDestroySurfaceObject(s), cudaSuccess);
			EXPECT_EQ(cudaDestroySurfaceObject(s), cudaErrorInvalidResourceHandle);
			EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);

			// A destroyed surface traps like any unknown handle.
			EXPECT_EQ(surf3Dread<int>(s, 0, 0, 0), 0);
			EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
		}

		TEST(KernelBufferSurfaceTest, aSurfaceTakesOnlyAccessesOfItsOwnDimensionality)
		{
			std::vector<int> values(12, 5);
			struct Shape
			{
				int height, depth, dims;
			};
			// Height 1 and depth 1 make a 1-D surface, a height above 1 with depth 1 a 2-D one,
			// and any depth above 1 a 3-D one, even with height 1.
			for (const Shape shape : {Shape{1, 1, 1}, Shape{3, 1, 2}, Shape{1, 3, 3}, Shape{2, 2, 3}})
			{
				cudaSurfaceObject_t s = 0;
				ASSERT_EQ(createLinearSurface(&s, values.data(), 3 * sizeof(int), shape.height, shape.depth, 3 * sizeof(int)),
				          cudaSuccess);
				// All three reads run on every surface; the two of the wrong dimensionality return
				// 0 and trap, which leaves cudaErrorIllegalAddress as the last error.
				const int read[3] = {surf1Dread<int>(s, 0), surf2Dread<int>(s, 0, 0), surf3Dread<int>(s, 0, 0, 0)};
				for (int dims = 1; dims <= 3; ++dims)
					EXPECT_EQ(read[dims - 1], dims == shape.dims ? 5 : 0)
					    << dims << "-D read of a surface of height " << shape.height << " and depth " << shape.depth;
				EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
				EXPECT_EQ(cudaDestroySurfaceObject(s), cudaSuccess);
			}
		}
#endif
	}
}
