#pragma once

/// Test hooks of the CPU device layer (absent from the CUDA build: guard their use with
/// `#if VELQUARI_CUDA_CPU`): they let tests provoke the failures a real device can show and
/// observe what the code under test asked of it.

#include <velquari/CUDA/Config.h>

#if VELQUARI_CUDA_CPU
#include <cstddef>

namespace Velquari::CUDA::Testing
{
	/// While alive, cudaGetDeviceProperties reports a device without properties: it zeroes the
	/// struct and returns cudaErrorNoDevice. Process-wide; restores the previous state.
	class ScopedDevicePropertiesUnavailable
	{
	public:
		ScopedDevicePropertiesUnavailable();
		~ScopedDevicePropertiesUnavailable();
		ScopedDevicePropertiesUnavailable(const ScopedDevicePropertiesUnavailable&) = delete;
		ScopedDevicePropertiesUnavailable& operator=(const ScopedDevicePropertiesUnavailable&) = delete;

	private:
		bool m_previous;
	};

	/// While alive, cuCtxGetCurrent fails with CUDA_ERROR_NOT_INITIALIZED (and yields no context).
	/// Process-wide; restores the previous state.
	class ScopedContextQueryFailure
	{
	public:
		ScopedContextQueryFailure();
		~ScopedContextQueryFailure();
		ScopedContextQueryFailure(const ScopedContextQueryFailure&) = delete;
		ScopedContextQueryFailure& operator=(const ScopedContextQueryFailure&) = delete;

	private:
		bool m_previous;
	};

	/// Calls of Utils::PrimaryContext::retain so far, on every thread.
	long long primaryContextRetainCount();
	/// Leaves the calling thread without a current context.
	void clearCurrentContext();
	/// Device allocations (cudaMalloc, cudaMallocPitch) not freed yet.
	std::size_t liveAllocationCount();
}
#endif
