#pragma once

// State of the CPU device shared by the runtime, the launch, surfaces and the test hooks.

#include <velquari/CUDA/Driver.h>
#include <velquari/CUDA/cpu/Runtime.h>

#include <atomic>
#include <cstddef>

namespace Velquari::CUDA::detail
{
	/// Makes `error` the calling thread's last error (unless it is cudaSuccess) and returns it.
	cudaError_t recordError(cudaError_t error);

	/// A fault met inside a kernel, on whichever thread ran it; the launch (or the next
	/// synchronisation) hands it to the launching thread.
	void recordDeviceFault(cudaError_t error);
	/// The pending device fault (cudaSuccess when none), which is then cleared.
	cudaError_t takeDeviceFault();

	/// Device allocations not freed yet.
	std::size_t liveAllocations();

	/// The context current on this thread (set by Utils::PrimaryContext::retain).
	extern thread_local CUcontext t_currentContext;

	// Test hooks (velquari/CUDA/Testing.h).
	extern std::atomic<bool> g_devicePropertiesUnavailable;
	extern std::atomic<bool> g_contextQueryFails;
	extern std::atomic<long long> g_primaryContextRetains;

	// The limits of the CPU device, as cudaGetDeviceProperties reports them and the launch checks them.
	constexpr int kMaxThreadsPerBlock = 1024;
	constexpr int kMaxThreadsDim[3] = {1024, 1024, 64};
	constexpr int kMaxGridSize[3] = {2147483647, 65535, 65535};
	constexpr int kMaxBlocksPerMultiProcessor = 16;
}
