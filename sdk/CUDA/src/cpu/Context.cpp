#include "DeviceState.h"

#include <velquari/CUDA/Driver.h>
#include <velquari/CUDA/Utils.h>

// A context of the CPU device is only a handle that tells whether a thread has asked for one.
struct CUctx_st
{
	int device;
};

namespace Velquari::CUDA::detail
{
	std::atomic<bool> g_contextQueryFails{false};
	std::atomic<long long> g_primaryContextRetains{0};

	namespace
	{
		CUctx_st g_primaryContext{0};
	}

	thread_local CUcontext t_currentContext = nullptr;
}

using namespace Velquari::CUDA::detail;

CUresult cuCtxGetCurrent(CUcontext* context)
{
	if (!context)
		return CUDA_ERROR_INVALID_VALUE;
	if (g_contextQueryFails.load())
	{
		*context = nullptr;
		return CUDA_ERROR_NOT_INITIALIZED;
	}
	*context = t_currentContext;
	return CUDA_SUCCESS;
}

namespace Velquari::CUDA::Utils::PrimaryContext
{
	bool retain(int device)
	{
		++g_primaryContextRetains;
		if (device != 0)
			return false;
		t_currentContext = &g_primaryContext;
		return true;
	}
}
