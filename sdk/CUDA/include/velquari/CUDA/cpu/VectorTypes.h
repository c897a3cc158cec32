/*
 * The three macros each stamp out an aggregate struct and a constexpr maker that brace-initialises
 * it. The invocations below build every type from them, and the macros are then undefined so that
 * they do not leak into files that include this header. dim3 converts implicitly both ways with
 * uint3, so launch extents and the built-in indices can be passed for each other.
 */
#pragma once

// The built-in vector types of CUDA C++ for the CPU device layer, with CUDA's sizes and
// alignments (records such as per-event tables are shared byte for byte with the GPU build),
// their `make_*` functions and `dim3`. Like CUDA's, they have no arithmetic operators.

#define VELQUARI_CUDA_VECTOR2(type, scalar, align)                                                                     \
	struct alignas(align) type                                                                                         \
	{                                                                                                                  \
		scalar x, y;                                                                                                   \
	};                                                                                                                 \
	constexpr inline type make_##type(scalar x, scalar y) { return type{x, y}; }
// No alignas here, so a three-component type keeps its scalar's alignment: float3 is three floats,
// aligned like one float.
#define VELQUARI_CUDA_VECTOR3(type, scalar)                                                                            \
	struct type                                                                                                        \
	{                                                                                                                  \
		scalar x, y, z;                                                                                                \
	};                                                                                                                 \
	constexpr inline type make_##type(scalar x, scalar y, scalar z) { return type{x, y, z}; }
// The alignment argument equals four times the scalar size for every use below (float4: 4 × 4 =
// 16), so the struct needs no padding and its size equals its alignment.
#define VELQUARI_CUDA_VECTOR4(type, scalar, align)                                                                     \
	struct alignas(align) type                                                                                         \
	{                                                                                                                  \
		scalar x, y, z, w;                                                                                             \
	};                                                                                                                 \
	constexpr inline type make_##type(scalar x, scalar y, scalar z, scalar w) { return type{x, y, z, w}; }

// Two-component types get twice the scalar size as alignment (short2: 2 × 2 = 4, double2: 2 × 8 =
// 16), so size and alignment match and arrays of them have no gaps.
VELQUARI_CUDA_VECTOR2(char2, signed char, 2)
VELQUARI_CUDA_VECTOR2(uchar2, unsigned char, 2)
VELQUARI_CUDA_VECTOR2(short2, short, 4)
VELQUARI_CUDA_VECTOR2(ushort2, unsigned short, 4)
VELQUARI_CUDA_VECTOR2(int2, int, 8)
VELQUARI_CUDA_VECTOR2(uint2, unsigned int, 8)
VELQUARI_CUDA_VECTOR2(float2, float, 8)
VELQUARI_CUDA_VECTOR2(double2, double, 16)
VELQUARI_CUDA_VECTOR3(int3, int)
VELQUARI_CUDA_VECTOR3(uint3, unsigned int)
VELQUARI_CUDA_VECTOR3(float3, float)
VELQUARI_CUDA_VECTOR4(char4, signed char, 4)
VELQUARI_CUDA_VECTOR4(uchar4, unsigned char, 4)
VELQUARI_CUDA_VECTOR4(short4, short, 8)
VELQUARI_CUDA_VECTOR4(int4, int, 16)
VELQUARI_CUDA_VECTOR4(uint4, unsigned int, 16)
VELQUARI_CUDA_VECTOR4(float4, float, 16)

#undef VELQUARI_CUDA_VECTOR2
#undef VELQUARI_CUDA_VECTOR3
#undef VELQUARI_CUDA_VECTOR4

/// Grid and block extents; unspecified axes are 1.
struct dim3
{
	unsigned int x, y, z;
	// The defaults make a single number a one-dimensional extent: dim3(256) gives {256, 1, 1}, and
	// dim3() gives {1, 1, 1}.
	constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
	constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
	// The conversion is not explicit, so a dim3 can be passed or assigned where a uint3 is
	// expected.
	constexpr operator uint3() const { return uint3{x, y, z}; }
};
