#include <velquari/CUDA/Utils.h>

#include <cuda.h>

namespace Velquari::CUDA::Utils::PrimaryContext
{
	bool retain(int device)
	{
		if (cuInit(0) != CUDA_SUCCESS)
			return false;
		CUdevice handle = 0;
		if (cuDeviceGet(&handle, device) != CUDA_SUCCESS)
			return false;
		// The retained context is the host's for the rest of the process; it is not released here.
		CUcontext context = nullptr;
		if (cuDevicePrimaryCtxRetain(&context, handle) != CUDA_SUCCESS)
			return false;
		return cuCtxSetCurrent(context) == CUDA_SUCCESS;
	}
}
