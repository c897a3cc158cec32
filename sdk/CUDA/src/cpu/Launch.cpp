/*
 * Defines the kernel built-in indices with their starting values and checks launch shapes against
 * the CPU device's limits. A refused shape records cudaErrorInvalidConfiguration. After a launch,
 * finishLaunch moves a pending kernel fault into the launching thread's last error.
 */
#include "DeviceState.h"

#include <velquari/CUDA/Launch.h>

VELQUARI_CUDA_THREAD_LOCAL uint3 threadIdx = {0, 0, 0};
VELQUARI_CUDA_THREAD_LOCAL uint3 blockIdx = {0, 0, 0};
VELQUARI_CUDA_THREAD_LOCAL uint3 blockDim = {1, 1, 1};
VELQUARI_CUDA_THREAD_LOCAL uint3 gridDim = {1, 1, 1};

namespace Velquari::CUDA::detail
{
	bool checkLaunch(const dim3& grid, const dim3& block)
	{
		const unsigned blockExtent[3] = {block.x, block.y, block.z};
		const unsigned gridExtent[3] = {grid.x, grid.y, grid.z};
		// Each extent is at most 1024 here, so the product cannot overflow 64 bits.
		unsigned long long threads = 1;
		for (int i = 0; i < 3; ++i)
		{
			// A zero extent in any dimension is refused like an oversized one.
			if (blockExtent[i] < 1 || blockExtent[i] > unsigned(kMaxThreadsDim[i]) || gridExtent[i] < 1 ||
			    gridExtent[i] > unsigned(kMaxGridSize[i]))
			{
				recordError(cudaErrorInvalidConfiguration);
				return false;
			}
			threads *= blockExtent[i];
		}
		// The per-dimension limits alone are not enough: a 32 x 32 x 2 block passes each of them
		// but has 2048 threads and is refused.
		if (threads > unsigned(kMaxThreadsPerBlock))
		{
			recordError(cudaErrorInvalidConfiguration);
			return false;
		}
		return true;
	}

	void finishLaunch() { recordError(takeDeviceFault()); }
}
