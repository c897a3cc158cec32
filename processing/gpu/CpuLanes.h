#pragma once

/// Eight-lane float and int32 vectors for the CPU executions of the kernels (CPU device layer
/// only). Lanes hold independent elements; every operation is the IEEE operation of one lane, so
/// a lane computes exactly what the kernel's per-element body computes with the same operations in
/// the same order (the build fuses no multiply and add unless `fmaLanes` asks for it). With AVX2
/// the helpers are single instructions; the portable build runs them lane by lane.

#include <velquari/CUDA/Config.h>
#include <velquari/CUDA/KernelBufferAccess.h>

#if VELQUARI_CUDA_CPU
#ifdef __AVX2__
#include <immintrin.h>
#endif

#include <math.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

// The lane vectors never cross a library boundary: their argument-passing ABI does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Velquari::US::GPU::CpuLanes
{
	constexpr int kLanes = 8;
	using FloatV = float __attribute__((vector_size(32)));
	using IntV = std::int32_t __attribute__((vector_size(32)));
	using UIntV = std::uint32_t __attribute__((vector_size(32)));

	/// Every lane v (a broadcast: -0.0 stays -0.0).
	inline FloatV splat(float v) { return FloatV{v, v, v, v, v, v, v, v}; }
	inline IntV splatInt(std::int32_t v) { return IntV{v, v, v, v, v, v, v, v}; }
	/// Lane masks are -1 (true) or 0.
	inline IntV isNaNLanes(FloatV v) { return v != v; }
	// Vector casts reinterpret the lanes' bits.
	inline IntV bitsOf(FloatV v) { return (IntV)v; }
	inline FloatV floatsOf(IntV v) { return (FloatV)v; }

	inline bool anyLane(IntV mask)
	{
#ifdef __AVX__
		return !_mm256_testz_si256((__m256i)mask, (__m256i)mask);
#else
		bool any = false;
		for (int l = 0; l < kLanes; ++l)
			any |= mask[l] != 0;
		return any;
#endif
	}

	inline FloatV sqrtLanes(FloatV v)
	{
#ifdef __AVX__
		return (FloatV)_mm256_sqrt_ps((__m256)v);
#else
		for (int l = 0; l < kLanes; ++l)
			v[l] = sqrtf(v[l]);
		return v;
#endif
	}

	/// a * b + c rounded once per lane, like fmaf.
	inline FloatV fmaLanes(FloatV a, FloatV b, FloatV c)
	{
#ifdef __FMA__
		return (FloatV)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
#else
		for (int l = 0; l < kLanes; ++l)
			c[l] = fmaf(a[l], b[l], c[l]);
		return c;
#endif
	}

	/// The 32-bit words at base + offsets[l] of the lanes in `mask`; 0 in the others, which read nothing.
	inline IntV gatherWords(const char* base, IntV offsets, IntV mask)
	{
#ifdef __AVX2__
		return (IntV)_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base),
		                                         (__m256i)offsets, (__m256i)mask, 1);
#else
		IntV words{};
		for (int l = 0; l < kLanes; ++l)
			if (mask[l])
				std::memcpy(&words[l], base + offsets[l], sizeof(std::int32_t));
		return words;
#endif
	}

	/// The low and the high 16 bits of each word, sign-extended, as floats.
	inline FloatV lowShorts(IntV words) { return __builtin_convertvector((IntV)((UIntV)words << 16) >> 16, FloatV); }
	inline FloatV highShorts(IntV words) { return __builtin_convertvector(words >> 16, FloatV); }

	/// Each lane rounded half away from zero, as roundf does: the truncation differs from the
	/// value by an exact fraction, which decides the step away from zero (infinities and NaN pass
	/// through unchanged).
	inline FloatV roundHalfAwayLanes(FloatV v)
	{
#ifdef __AVX__
		const FloatV truncated = (FloatV)_mm256_round_ps((__m256)v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#else
		FloatV truncated;
		for (int l = 0; l < kLanes; ++l)
			truncated[l] = truncf(v[l]);
#endif
		const FloatV fraction = v - truncated;
		const FloatV awayFromZero = floatsOf((bitsOf(v) & splatInt(std::int32_t(0x80000000u))) | bitsOf(splat(1.0f)));
		return (fraction >= 0.5f) | (fraction <= -0.5f) ? truncated + awayFromZero : truncated;
	}

	/// Each lane rounded half away from zero to int32, as BeamformingBody::roundToInt does: NaN
	/// gives 0, values beyond the range saturate.
	inline IntV roundToIntLanes(FloatV v)
	{
		const FloatV r = roundHalfAwayLanes(v);
		const IntV inRange = (r >= -2147483648.0f) & (r < 2147483648.0f);
		IntV result = __builtin_convertvector(inRange ? r : splat(0.0f), IntV);
		result = r >= 2147483648.0f ? splatInt(2147483647) : result;
		return r < -2147483648.0f ? splatInt(-2147483647 - 1) : result;
	}

	/// Each lane as a 16-bit sample: rounded half away from zero, saturated to [-32768, 32767],
	/// NaN as 0.
	inline void storeInt16Lanes(std::int16_t* to, FloatV v)
	{
		FloatV r = roundHalfAwayLanes(v);
		r = r >= 32767.0f ? splat(32767.0f) : r;
		r = r <= -32768.0f ? splat(-32768.0f) : r;
		r = isNaNLanes(v) ? splat(0.0f) : r;
		typedef std::int16_t Int16V __attribute__((vector_size(sizeof(std::int16_t) * kLanes)));
		const Int16V narrowed = __builtin_convertvector(__builtin_convertvector(r, IntV), Int16V);
		std::memcpy(to, &narrowed, sizeof narrowed);
	}

	/// Element (0, y, z) of a linear buffer: the start of a row of its elements.
	template <class T>
	inline T* rowOf(const CUDA::KernelBuffer& b, int y, int z)
	{
		const std::uint64_t address = b.devicePointer + std::uint64_t(CUDA::elementOffset(b, 0, y, z));
		return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
	}

	/// Eight lanes of element type T.
	template <class T>
	struct VectorOf;
#define VELQUARI_CPU_LANES_VECTOR(T)                                                                                  \
	template <>                                                                                                     \
	struct VectorOf<T>                                                                                              \
	{                                                                                                               \
		typedef T type __attribute__((vector_size(sizeof(T) * kLanes)));                                            \
	};
	VELQUARI_CPU_LANES_VECTOR(std::int8_t)
	VELQUARI_CPU_LANES_VECTOR(std::uint8_t)
	VELQUARI_CPU_LANES_VECTOR(std::int16_t)
	VELQUARI_CPU_LANES_VECTOR(std::uint16_t)
	VELQUARI_CPU_LANES_VECTOR(std::int32_t)
	VELQUARI_CPU_LANES_VECTOR(std::uint32_t)
	VELQUARI_CPU_LANES_VECTOR(float)
#undef VELQUARI_CPU_LANES_VECTOR

	/// Eight consecutive elements of type T from `p`, converted to float as a cast of each does.
	template <class T>
	inline FloatV loadAsFloats(const T* p)
	{
#ifdef __AVX2__
		// Widened in one step: the generic conversion goes through two halves.
		if constexpr (std::is_same_v<T, std::int16_t>)
			return (FloatV)_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
		if constexpr (std::is_same_v<T, std::uint16_t>)
			return (FloatV)_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
		if constexpr (std::is_same_v<T, std::int8_t>)
			return (FloatV)_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
		if constexpr (std::is_same_v<T, std::uint8_t>)
			return (FloatV)_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#endif
		typename VectorOf<T>::type v;
		std::memcpy(&v, p, sizeof v);
		return __builtin_convertvector(v, FloatV);
	}
}
#endif
