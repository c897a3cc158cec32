#pragma once

/// Element access of `KernelBuffer` for kernels (and host code of the CPU build):
/// `readElement<T>(buffer, x, y, z)` and `writeElement<T>(buffer, x, y, z, value)` load or
/// store one T at the start of element (x, y, z), from linear memory or from the surface when
/// the buffer's device pointer is 0. T is always named explicitly, so that a store never takes
/// the type of whatever expression it is given. Coordinates must lie inside the extents:
/// kernels test them first.

#include <velquari/CUDA/Device.h>
#include <velquari/CUDA/KernelBuffer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Velquari::CUDA
{
	namespace detail
	{
		template <class T>
		struct Explicit
		{
			using type = T;
		};

		// Surfaces move raw words of 1, 2, 4, 8 or 16 bytes; an element type of another size (or
		// one the surface functions do not know, like a struct) moves as several words.
		template <std::size_t Size>
		__host__ __device__ constexpr std::size_t surfaceWordSize()
		{
			return Size % 16 == 0 ? 16 : (Size % 8 == 0 ? 8 : (Size % 4 == 0 ? 4 : (Size % 2 == 0 ? 2 : 1)));
		}
		template <std::size_t Bytes>
		struct SurfaceWord;
		template <>
		struct SurfaceWord<1>
		{
			using type = unsigned char;
		};
		template <>
		struct SurfaceWord<2>
		{
			using type = unsigned short;
		};
		template <>
		struct SurfaceWord<4>
		{
			using type = unsigned int;
		};
		template <>
		struct SurfaceWord<8>
		{
			using type = uint2;
		};
		template <>
		struct SurfaceWord<16>
		{
			using type = uint4;
		};

#if VELQUARI_CUDA_CPU || defined(__CUDA_ARCH__)
		template <class T>
		__device__ __forceinline__ T surfaceRead(const KernelBuffer& buffer, int x, int y, int z)
		{
			using Word = typename SurfaceWord<surfaceWordSize<sizeof(T)>()>::type;
			constexpr int count = int(sizeof(T) / sizeof(Word));
			Word words[count];
			const int xBytes = x * buffer.bytesPerElement;
			for (int k = 0; k < count; ++k)
			{
				const int xk = xBytes + k * int(sizeof(Word));
				if (buffer.dimZ > 1)
					words[k] = surf3Dread<Word>(buffer.surface, xk, y, z);
				else if (buffer.dimY > 1)
					words[k] = surf2Dread<Word>(buffer.surface, xk, y);
				else
					words[k] = surf1Dread<Word>(buffer.surface, xk);
			}
			T value;
			memcpy(&value, words, sizeof(T));
			return value;
		}

		template <class T>
		__device__ __forceinline__ void surfaceWrite(const KernelBuffer& buffer, int x, int y, int z, const T& value)
		{
			using Word = typename SurfaceWord<surfaceWordSize<sizeof(T)>()>::type;
			constexpr int count = int(sizeof(T) / sizeof(Word));
			Word words[count];
			memcpy(words, &value, sizeof(T));
			const int xBytes = x * buffer.bytesPerElement;
			for (int k = 0; k < count; ++k)
			{
				const int xk = xBytes + k * int(sizeof(Word));
				if (buffer.dimZ > 1)
					surf3Dwrite<Word>(words[k], buffer.surface, xk, y, z);
				else if (buffer.dimY > 1)
					surf2Dwrite<Word>(words[k], buffer.surface, xk, y);
				else
					surf1Dwrite<Word>(words[k], buffer.surface, xk);
			}
		}
#endif
	}

	/// The extent along `axis` (0: x, 1: y, 2: z).
	__host__ __device__ __forceinline__ int extent(const KernelBuffer& buffer, int axis)
	{
		return axis == 0 ? buffer.dimX : (axis == 1 ? buffer.dimY : buffer.dimZ);
	}

	/// Byte offset of element (x, y, z) from the device pointer in the linear form.
	__host__ __device__ __forceinline__ std::int64_t elementOffset(const KernelBuffer& buffer, int x, int y, int z)
	{
		return (std::int64_t(z) * buffer.dimY + y) * std::int64_t(buffer.rowPitch) +
		       std::int64_t(x) * buffer.bytesPerElement;
	}

	template <class T>
	__host__ __device__ __forceinline__ T readElement(const KernelBuffer& buffer, int x, int y, int z)
	{
		if (buffer.devicePointer != 0)
			return *reinterpret_cast<const T*>(
			    static_cast<std::uintptr_t>(buffer.devicePointer + std::uint64_t(elementOffset(buffer, x, y, z))));
#if VELQUARI_CUDA_CPU || defined(__CUDA_ARCH__)
		return detail::surfaceRead<T>(buffer, x, y, z);
#else
		// Host code of the CUDA build cannot reach a device surface.
		return T{};
#endif
	}

	template <class T>
	__host__ __device__ __forceinline__ void writeElement(const KernelBuffer& buffer, int x, int y, int z,
	                                                      const typename detail::Explicit<T>::type& value)
	{
		if (buffer.devicePointer != 0)
		{
			*reinterpret_cast<T*>(
			    static_cast<std::uintptr_t>(buffer.devicePointer + std::uint64_t(elementOffset(buffer, x, y, z)))) = value;
			return;
		}
#if VELQUARI_CUDA_CPU || defined(__CUDA_ARCH__)
		detail::surfaceWrite<T>(buffer, x, y, z, value);
#endif
	}
}
