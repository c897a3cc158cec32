/*
 * Keeps the CPU device's error state and answers its device queries. Each thread has its own last
 * error, set by recordError. A kernel fault is one pending value for the whole process. The first
 * fault sets it, and the next error query, synchronisation or launch end takes it for the calling
 * thread. The device properties report the limits shared with the launch check, plus the machine's
 * memory and processor count.
 */
#include "DeviceState.h"

#include <velquari/CUDA/cpu/Builtins.h>

#include <unistd.h>

#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Velquari::CUDA::detail
{
	std::atomic<bool> g_devicePropertiesUnavailable{false};

	namespace
	{
		// Sticky: later errors replace it, but only cudaGetLastError resets it to cudaSuccess.
		thread_local cudaError_t t_lastError = cudaSuccess;
		// Stored as int for compare_exchange; cudaSuccess means no fault is pending.
		std::atomic<int> g_deviceFault{cudaSuccess};
	}

	cudaError_t recordError(cudaError_t error)
	{
		// Success never overwrites an earlier error, so recordError(takeDeviceFault()) changes
		// nothing when no fault is pending.
		if (error != cudaSuccess)
			t_lastError = error;
		return error;
	}

	void recordDeviceFault(cudaError_t error)
	{
		// Only the first fault is kept: the exchange fails while another is pending, and later
		// faults are dropped until it is taken.
		int expected = cudaSuccess;
		g_deviceFault.compare_exchange_strong(expected, error);
	}

	// Reads and clears in one atomic step, so when threads race, only one of them receives a given
	// fault.
	cudaError_t takeDeviceFault() { return cudaError_t(g_deviceFault.exchange(cudaSuccess)); }
}

using namespace Velquari::CUDA::detail;

const char* cudaGetErrorString(cudaError_t error)
{
	switch (error)
	{
		case cudaSuccess: return "no error";
		case cudaErrorInvalidValue: return "invalid argument";
		case cudaErrorMemoryAllocation: return "out of memory";
		case cudaErrorInitializationError: return "initialization error";
		case cudaErrorInvalidConfiguration: return "invalid configuration argument";
		case cudaErrorInvalidPitchValue: return "invalid pitch argument";
		case cudaErrorInvalidDevicePointer: return "invalid device pointer";
		case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
		case cudaErrorNoDevice: return "no CUDA-capable device is detected";
		case cudaErrorInvalidDevice: return "invalid device ordinal";
		case cudaErrorInvalidResourceHandle: return "invalid resource handle";
		case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
		case cudaErrorLaunchFailure: return "unspecified launch failure";
		case cudaErrorNotSupported: return "operation not supported";
		case cudaErrorUnknown: return "unknown error";
	}
	// Codes not listed above, including any value outside the enumeration.
	return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error)
{
	switch (error)
	{
		case cudaSuccess: return "cudaSuccess";
		case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
		case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
		case cudaErrorInitializationError: return "cudaErrorInitializationError";
		case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
		case cudaErrorInvalidPitchValue: return "cudaErrorInvalidPitchValue";
		case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
		case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
		case cudaErrorNoDevice: return "cudaErrorNoDevice";
		case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
		case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
		case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
		case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
		case cudaErrorNotSupported: return "cudaErrorNotSupported";
		case cudaErrorUnknown: return "cudaErrorUnknown";
	}
	return "unrecognized error code";
}

cudaError_t cudaGetLastError()
{
	// Peeking first also takes a pending device fault, so it is returned and cleared here too.
	const cudaError_t error = cudaPeekAtLastError();
	t_lastError = cudaSuccess;
	return error;
}

cudaError_t cudaPeekAtLastError()
{
	// A fault of an earlier kernel surfaces at the next error query, as on a GPU.
	recordError(takeDeviceFault());
	// Returns the error without clearing it.
	return t_lastError;
}

cudaError_t cudaGetDeviceCount(int* count)
{
	if (!count)
		return recordError(cudaErrorInvalidValue);
	*count = 1;
	return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
	if (!prop)
		return recordError(cudaErrorInvalidValue);
	if (device != 0)
		return recordError(cudaErrorInvalidDevice);
	// Zeroed before the test hook is checked, so even a refused query leaves no stale fields.
	std::memset(prop, 0, sizeof(*prop));
	if (g_devicePropertiesUnavailable.load())
		return recordError(cudaErrorNoDevice);

	std::strncpy(prop->name, "Velquari CPU device", sizeof(prop->name) - 1);
	const long pages = sysconf(_SC_PHYS_PAGES);
	const long pageSize = sysconf(_SC_PAGESIZE);
	// Zero when sysconf cannot tell, whereas allocation then assumes no limit.
	prop->totalGlobalMem = pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize) : 0;
	prop->warpSize = warpSize;
	prop->maxThreadsPerBlock = kMaxThreadsPerBlock;
	for (int i = 0; i < 3; ++i)
	{
		prop->maxThreadsDim[i] = kMaxThreadsDim[i];
		prop->maxGridSize[i] = kMaxGridSize[i];
	}
	prop->maxBlocksPerMultiProcessor = kMaxBlocksPerMultiProcessor;
#ifdef _OPENMP
	// Counts the processors OpenMP sees; builds without OpenMP report one.
	prop->multiProcessorCount = omp_get_num_procs();
#else
	prop->multiProcessorCount = 1;
#endif
	return cudaSuccess;
}

// No work is queued, so synchronising only collects a pending kernel fault.
cudaError_t cudaDeviceSynchronize() { return recordError(takeDeviceFault()); }

// The stream argument is ignored; every stream behaves as the device.
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaDeviceSynchronize(); }
