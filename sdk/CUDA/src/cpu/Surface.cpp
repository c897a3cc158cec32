/*
 * Maps surface handles to linear memory for the CPU device and turns kernel surface accesses into
 * addresses. createLinearSurface checks the layout and stores it under a new handle in a table
 * guarded by a mutex. surfaceAddress looks the handle up and applies the boundary mode.
 * cudaDestroySurfaceObject removes the entry. Faults during an access go to recordDeviceFault, not
 * the thread's last error.
 */
#include "DeviceState.h"

#include <velquari/CUDA/cpu/Surface.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace Velquari::CUDA::detail
{
	namespace
	{
		struct SurfaceMemory
		{
			unsigned char* base;
			long long widthBytes;
			long long height;
			long long depth;
			long long rowPitch;
			int dims;
		};

		struct Surfaces
		{
			std::mutex mutex;
			std::unordered_map<cudaSurfaceObject_t, SurfaceMemory> byHandle;
			// Handles start at 1, so 0 never names a surface.
			cudaSurfaceObject_t next = 1;
		};
		Surfaces& surfaces()
		{
			static Surfaces instance;
			return instance;
		}

		// Copies the entry out, so the lock is released before any address arithmetic.
		bool lookUp(cudaSurfaceObject_t handle, SurfaceMemory& memory)
		{
			auto& all = surfaces();
			std::lock_guard<std::mutex> lock(all.mutex);
			const auto it = all.byHandle.find(handle);
			if (it == all.byHandle.end())
				return false;
			memory = it->second;
			return true;
		}
	}

	void* surfaceAddress(cudaSurfaceObject_t surface, long long xBytes, long long y, long long z, std::size_t size,
	                     int dims, cudaSurfaceBoundaryMode mode)
	{
		SurfaceMemory m{};
		// An unknown handle faults, and so does an access of the wrong dimensionality, such as a
		// 2-D access to a 1-D surface.
		if (!lookUp(surface, m) || m.dims != dims)
		{
			recordDeviceFault(cudaErrorIllegalAddress);
			return nullptr;
		}
		// The last byte offset where a whole element fits: 16-byte rows with 4-byte elements give
		// 12.
		const long long lastX = m.widthBytes - static_cast<long long>(size);
		const bool inside = xBytes >= 0 && xBytes <= lastX && y >= 0 && y < m.height && z >= 0 && z < m.depth;
		if (!inside)
		{
			// Zero mode returns null without recording a fault.
			if (mode == cudaBoundaryModeZero)
				return nullptr;
			// Any mode other than zero and clamp faults, and so does clamping an element wider
			// than the row (lastX below 0).
			if (mode != cudaBoundaryModeClamp || lastX < 0)
			{
				recordDeviceFault(cudaErrorIllegalAddress);
				return nullptr;
			}
			xBytes = std::clamp(xBytes, 0LL, lastX);
			y = std::clamp(y, 0LL, m.height - 1);
			z = std::clamp(z, 0LL, m.depth - 1);
		}
		// For example, z 1, y 2, height 4, pitch 64 and x 8 give (4 + 2) * 64 + 8 = 392.
		return m.base + (z * m.height + y) * m.rowPitch + xBytes;
	}
}

using namespace Velquari::CUDA::detail;

namespace Velquari::CUDA
{
	cudaError_t createLinearSurface(cudaSurfaceObject_t* surface, void* base, std::size_t widthBytes, int height,
	                                int depth, std::size_t rowPitch)
	{
		// Capping the pitch at 2^40 bytes keeps offset products within long long.
		if (!surface || !base || widthBytes == 0 || height < 1 || depth < 1 || widthBytes > rowPitch ||
		    rowPitch > std::size_t(1) << 40)
			return recordError(cudaErrorInvalidValue);
		auto& all = surfaces();
		std::lock_guard<std::mutex> lock(all.mutex);
		const cudaSurfaceObject_t handle = all.next++;
		// The dimensionality comes from the extents: depth above 1 gives 3, else height above 1
		// gives 2, else 1.
		const int dims = depth > 1 ? 3 : (height > 1 ? 2 : 1);
		all.byHandle.emplace(handle, SurfaceMemory{static_cast<unsigned char*>(base), static_cast<long long>(widthBytes),
		                                           height, depth, static_cast<long long>(rowPitch), dims});
		*surface = handle;
		return cudaSuccess;
	}
}

cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surface)
{
	auto& all = surfaces();
	std::lock_guard<std::mutex> lock(all.mutex);
	if (all.byHandle.erase(surface) == 0)
		return recordError(cudaErrorInvalidResourceHandle);
	return cudaSuccess;
}
