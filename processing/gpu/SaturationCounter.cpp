/*
 * Owns one device counter. The constructor allocates it and zeroes it, leaving m_device null if
 * either step fails, so the destructor and read() then skip it.
 */
#include "processing/gpu/SaturationCounter.h"

#include <velquari/CUDA/Runtime.h>
#include <velquari/CUDA/Utils.h>

namespace Velquari::US::GPU
{
	SaturationCounter::SaturationCounter()
	{
		unsigned long long* counter = nullptr;
		// The untyped form: host files of the CUDA build see the runtime's C API only.
		if (CUDA::Utils::printError(cudaMalloc(reinterpret_cast<void**>(&counter), sizeof *counter), __FILE__, __LINE__))
			return;
		if (CUDA::Utils::printError(cudaMemset(counter, 0, sizeof *counter), __FILE__, __LINE__))
		{
			// Freed here because m_device is still null, so the destructor would not release it.
			cudaFree(counter);
			return;
		}
		m_device = counter;
	}

	SaturationCounter::~SaturationCounter()
	{
		if (m_device)
			cudaFree(m_device);
	}

	std::uint64_t SaturationCounter::read() const
	{
		if (!m_device)
			return 0;
		unsigned long long count = 0;
		if (CUDA::Utils::printError(cudaMemcpy(&count, m_device, sizeof count, cudaMemcpyDeviceToHost), __FILE__,
		                            __LINE__))
			return 0;
		return count;
	}
}
