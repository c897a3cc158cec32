#pragma once

// The device math of CUDA C++ for the CPU device layer. The standard single-precision functions
// (sqrtf, sinf, cosf, sincosf, floorf, truncf, roundf, rintf, fabsf, fminf, fmaxf, fmaf,
// copysignf, isnan, ...) come from <math.h> with CUDA's names and IEEE semantics (division and
// square root correctly rounded); the CUDA intrinsics are defined here with the results CUDA
// documents, including its saturating float-to-integer conversions (NaN gives 0).

#include <velquari/CUDA/cpu/Qualifiers.h>

#include <climits>
#include <cmath>
#include <math.h>

namespace Velquari::CUDA::detail
{
	/// `r` rounded to an integral value already; NaN -> 0, saturated to the int range.
	__forceinline__ int saturateToInt(float r)
	{
		if (r != r)
			return 0;
		if (r >= 2147483648.0f)
			return INT_MAX;
		if (r < -2147483648.0f)
			return INT_MIN;
		return int(r);
	}

	/// `r` rounded to an integral value already; NaN and negatives -> 0, saturated to the range.
	__forceinline__ unsigned int saturateToUInt(float r)
	{
		if (!(r > 0.0f))
			return 0u;
		if (r >= 4294967296.0f)
			return UINT_MAX;
		return static_cast<unsigned int>(r);
	}
}

/// Float to int, rounding toward zero / to nearest even / down / up (saturating, NaN -> 0).
__forceinline__ int __float2int_rz(float x) { return Velquari::CUDA::detail::saturateToInt(truncf(x)); }
__forceinline__ int __float2int_rn(float x) { return Velquari::CUDA::detail::saturateToInt(rintf(x)); }
__forceinline__ int __float2int_rd(float x) { return Velquari::CUDA::detail::saturateToInt(floorf(x)); }
__forceinline__ int __float2int_ru(float x) { return Velquari::CUDA::detail::saturateToInt(ceilf(x)); }
__forceinline__ unsigned int __float2uint_rz(float x) { return Velquari::CUDA::detail::saturateToUInt(truncf(x)); }
__forceinline__ unsigned int __float2uint_rn(float x) { return Velquari::CUDA::detail::saturateToUInt(rintf(x)); }
__forceinline__ float __int2float_rn(int x) { return float(x); }
__forceinline__ float __uint2float_rn(unsigned int x) { return float(x); }

/// Clamps to [0, 1]; NaN -> 0.
__forceinline__ float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// Intrinsics that trade accuracy for speed on the GPU are exact here.
__forceinline__ float __fdividef(float x, float y) { return x / y; }
__forceinline__ float __fdiv_rn(float x, float y) { return x / y; }
__forceinline__ float __fmul_rn(float x, float y) { return x * y; }
__forceinline__ float __fadd_rn(float x, float y) { return x + y; }
__forceinline__ float __fsub_rn(float x, float y) { return x - y; }
__forceinline__ float __fmaf_rn(float x, float y, float z) { return fmaf(x, y, z); }
__forceinline__ float __fsqrt_rn(float x) { return sqrtf(x); }
__forceinline__ float rsqrtf(float x) { return 1.0f / sqrtf(x); }
__forceinline__ float __sinf(float x) { return sinf(x); }
__forceinline__ float __cosf(float x) { return cosf(x); }
__forceinline__ void __sincosf(float x, float* s, float* c) { sincosf(x, s, c); }
__forceinline__ float __expf(float x) { return expf(x); }
__forceinline__ float __logf(float x) { return logf(x); }
__forceinline__ float __powf(float x, float y) { return powf(x, y); }

// CUDA's overloaded min and max for device code.
__forceinline__ int min(int a, int b) { return a < b ? a : b; }
__forceinline__ int max(int a, int b) { return a > b ? a : b; }
__forceinline__ unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
__forceinline__ unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
__forceinline__ long long min(long long a, long long b) { return a < b ? a : b; }
__forceinline__ long long max(long long a, long long b) { return a > b ? a : b; }
__forceinline__ float min(float a, float b) { return fminf(a, b); }
__forceinline__ float max(float a, float b) { return fmaxf(a, b); }
__forceinline__ double min(double a, double b) { return fmin(a, b); }
__forceinline__ double max(double a, double b) { return fmax(a, b); }
