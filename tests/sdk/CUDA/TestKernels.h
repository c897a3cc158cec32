#pragma once

// Launchers of the test kernels in TestKernels.cu, callable from plain C++ in both builds.

#include <velquari/CUDA/KernelBuffer.h>
#include <velquari/CUDA/Runtime.h>

namespace Velquari::CUDA::TestKernels
{
	/// y = a * x + y over float images of equal extents (8 x 8 x 1 blocks, grid covering y).
	void saxpy(float a, const KernelBuffer& x, const KernelBuffer& y);

	/// Every thread adds 1 to the int32 element at its global index (blockIdx * blockDim +
	/// threadIdx per axis) when that lies inside `counts`.
	void countThreads(const KernelBuffer& counts, dim3 grid, dim3 block);

	/// What one thread saw of its built-in indices.
	struct ThreadRecord
	{
		uint3 thread;
		uint3 block;
		uint3 blockSize;
		uint3 gridSize;
	};
	/// Every thread stores its `ThreadRecord` at its global index of `records` (an element of 48
	/// bytes per thread of the grid). Launched with the compile-time kernel form.
	void recordThreads(const KernelBuffer& records, dim3 grid, dim3 block);

	/// Every thread of the grid adds its linear index + 1 to one counter in device memory with
	/// `atomicAdd`; returns the counter (0 when it could not be allocated).
	unsigned long long addAtomically(dim3 grid, dim3 block);

	/// Fills a Thrust device vector with `count` copies of `value` and sums x + y + z over it in a
	/// kernel.
	float sumOfFilledDeviceVector(int count, float3 value);
}
