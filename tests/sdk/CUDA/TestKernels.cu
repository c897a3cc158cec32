// Test kernels of the device layer: compiled as C++ against the CPU device layer in the default
// build and by nvcc in the CUDA build.

#include <velquari/CUDA/Device.h>

#include "TestKernels.h"

#include <velquari/CUDA/KernelBufferAccess.h>
#include <velquari/CUDA/Launch.h>
#include <velquari/CUDA/ModuleRegistration.h>

#include <thrust/device_vector.h>
#include <thrust/uninitialized_fill.h>

namespace Velquari::CUDA::TestKernels
{
	namespace
	{
		const ModuleRegistration registration{"testKernels",
		                                      {"saxpyKernel", "countKernel", "recordKernel", "sumComponentsKernel", "addKernel"}};

		__device__ __forceinline__ int3 globalIndex()
		{
			return make_int3(int(blockIdx.x * blockDim.x + threadIdx.x), int(blockIdx.y * blockDim.y + threadIdx.y),
			                 int(blockIdx.z * blockDim.z + threadIdx.z));
		}

		__device__ __forceinline__ bool inside(const KernelBuffer& b, int3 i)
		{
			return i.x < b.dimX && i.y < b.dimY && i.z < b.dimZ;
		}

		__global__ void saxpyKernel(float a, KernelBuffer x, KernelBuffer y)
		{
			const int3 i = globalIndex();
			if (!inside(y, i))
				return;
			const float value = a * readElement<float>(x, i.x, i.y, i.z) + readElement<float>(y, i.x, i.y, i.z);
			writeElement<float>(y, i.x, i.y, i.z, value);
		}

		__global__ void countKernel(KernelBuffer counts)
		{
			const int3 i = globalIndex();
			if (!inside(counts, i))
				return;
			writeElement<int>(counts, i.x, i.y, i.z, readElement<int>(counts, i.x, i.y, i.z) + 1);
		}

		__global__ void recordKernel(KernelBuffer records)
		{
			const int3 i = globalIndex();
			if (!inside(records, i))
				return;
			const ThreadRecord record{threadIdx, blockIdx, blockDim, gridDim};
			writeElement<ThreadRecord>(records, i.x, i.y, i.z, record);
		}

		__global__ void sumComponentsKernel(const float3* values, int count, float* sum)
		{
			if (threadIdx.x != 0 || blockIdx.x != 0)
				return;
			float s = 0.0f;
			for (int n = 0; n < count; ++n)
				s += values[n].x + values[n].y + values[n].z;
			*sum = s;
		}

		/// Every thread adds its linear index in the grid, plus 1, to `*total`.
		__global__ void addKernel(unsigned long long* total)
		{
			const unsigned long long block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
			const unsigned long long thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
			const unsigned long long threads = blockDim.x * blockDim.y * blockDim.z;
			atomicAdd(total, block * threads + thread + 1);
		}

		unsigned blocksFor(int extent, unsigned block) { return (unsigned(extent) + block - 1) / block; }
	}

	void saxpy(float a, const KernelBuffer& x, const KernelBuffer& y)
	{
		const dim3 block(8, 8, 1);
		const dim3 grid(blocksFor(y.dimX, block.x), blocksFor(y.dimY, block.y), blocksFor(y.dimZ, block.z));
		launch<saxpyKernel>(grid, block, a, x, y);
	}

	void countThreads(const KernelBuffer& counts, dim3 grid, dim3 block) { launch(countKernel, grid, block, counts); }

	void recordThreads(const KernelBuffer& records, dim3 grid, dim3 block)
	{
		launch<recordKernel>(grid, block, records);
	}

	unsigned long long addAtomically(dim3 grid, dim3 block)
	{
		unsigned long long* total = nullptr;
		if (cudaMalloc(&total, sizeof *total) != cudaSuccess)
			return 0;
		cudaMemset(total, 0, sizeof *total);
		launch<addKernel>(grid, block, total);
		unsigned long long result = 0;
		cudaMemcpy(&result, total, sizeof result, cudaMemcpyDeviceToHost);
		cudaFree(total);
		return result;
	}

	float sumOfFilledDeviceVector(int count, float3 value)
	{
		thrust::device_vector<float3> values(count);
		thrust::uninitialized_fill(values.begin(), values.end(), value);
		float* sum = nullptr;
		if (cudaMalloc(&sum, sizeof(float)) != cudaSuccess)
			return 0.0f;
		launch(sumComponentsKernel, dim3(1), dim3(1), thrust::raw_pointer_cast(values.data()), count, sum);
		float result = 0.0f;
		cudaMemcpy(&result, sum, sizeof(float), cudaMemcpyDeviceToHost);
		cudaFree(sum);
		return result;
	}
}
