/*
 * Test hooks over the CPU device's shared state. Each scoped class sets a failure flag for its
 * lifetime and restores the value it found, so the classes nest. The remaining functions read the
 * retain and live-allocation counts, or clear the calling thread's current context.
 */
#include "DeviceState.h"

#include <velquari/CUDA/Testing.h>

namespace Velquari::CUDA::Testing
{
	ScopedDevicePropertiesUnavailable::ScopedDevicePropertiesUnavailable()
	    : m_previous(detail::g_devicePropertiesUnavailable.exchange(true))
	{
	}
	ScopedDevicePropertiesUnavailable::~ScopedDevicePropertiesUnavailable()
	{
		detail::g_devicePropertiesUnavailable = m_previous;
	}

	ScopedContextQueryFailure::ScopedContextQueryFailure() : m_previous(detail::g_contextQueryFails.exchange(true)) {}
	ScopedContextQueryFailure::~ScopedContextQueryFailure() { detail::g_contextQueryFails = m_previous; }

	long long primaryContextRetainCount() { return detail::g_primaryContextRetains.load(); }

	void clearCurrentContext() { detail::t_currentContext = nullptr; }

	std::size_t liveAllocationCount() { return detail::liveAllocations(); }
}
