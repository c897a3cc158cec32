#pragma once

// Surface objects for the CPU device layer: a handle names a registered block of linear memory
// (rows of `widthBytes` bytes, `rowPitch` apart, `height` rows per slice, `depth` slices), and
// surf1D/2D/3D read and write reach it with CUDA's signatures (x in bytes). The GPU build gets
// surfaces from CUDA arrays; here they exist so that kernels can be tested on both forms of
// device image. A surface is 3-D when depth > 1, else 2-D when height > 1, else 1-D, and takes
// only accesses of its own dimensionality. A coordinate outside the surface (in the default trap
// mode), an access of another dimensionality or an unknown handle is trapped like on the GPU:
// the access does nothing (reads give zeros) and the launch reports cudaErrorIllegalAddress.

#include <velquari/CUDA/cpu/Qualifiers.h>
#include <velquari/CUDA/cpu/Runtime.h>

#include <cstddef>
#include <cstring>

typedef unsigned long long cudaSurfaceObject_t;

enum cudaSurfaceBoundaryMode
{
	cudaBoundaryModeZero = 0,
	cudaBoundaryModeClamp = 1,
	cudaBoundaryModeTrap = 2
};

/// Forgets a surface; the memory stays its owner's. An unknown handle gives
/// cudaErrorInvalidResourceHandle.
cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surface);

namespace Velquari::CUDA
{
	/// Registers a surface over linear memory and returns its handle in `surface` (never 0).
	/// Extents must be at least 1, `widthBytes` at most `rowPitch`, `base` not null;
	/// otherwise cudaErrorInvalidValue. CPU device layer only.
	cudaError_t createLinearSurface(cudaSurfaceObject_t* surface, void* base, std::size_t widthBytes, int height,
	                                int depth, std::size_t rowPitch);

	namespace detail
	{
		/// Address of `size` bytes at (xBytes, y, z) of a `dims`-dimensional access, or null when
		/// the access falls outside the surface (clamped instead in clamp mode) or is trapped; a
		/// trapped access is recorded for the launch to report.
		void* surfaceAddress(cudaSurfaceObject_t surface, long long xBytes, long long y, long long z, std::size_t size,
		                     int dims, cudaSurfaceBoundaryMode mode);

		template <class T>
		__forceinline__ T surfaceRead(cudaSurfaceObject_t s, long long x, long long y, long long z, int dims,
		                              cudaSurfaceBoundaryMode mode)
		{
			T value{};
			if (const void* p = surfaceAddress(s, x, y, z, sizeof(T), dims, mode))
				std::memcpy(&value, p, sizeof(T));
			return value;
		}

		template <class T>
		__forceinline__ void surfaceWrite(const T& value, cudaSurfaceObject_t s, long long x, long long y, long long z,
		                                  int dims, cudaSurfaceBoundaryMode mode)
		{
			if (void* p = surfaceAddress(s, x, y, z, sizeof(T), dims, mode))
				std::memcpy(p, &value, sizeof(T));
		}
	}
}

template <class T>
T surf1Dread(cudaSurfaceObject_t s, int x, cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	return Velquari::CUDA::detail::surfaceRead<T>(s, x, 0, 0, 1, mode);
}
template <class T>
T surf2Dread(cudaSurfaceObject_t s, int x, int y, cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	return Velquari::CUDA::detail::surfaceRead<T>(s, x, y, 0, 2, mode);
}
template <class T>
T surf3Dread(cudaSurfaceObject_t s, int x, int y, int z, cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	return Velquari::CUDA::detail::surfaceRead<T>(s, x, y, z, 3, mode);
}
template <class T>
void surf1Dread(T* value, cudaSurfaceObject_t s, int x, cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	*value = surf1Dread<T>(s, x, mode);
}
template <class T>
void surf2Dread(T* value, cudaSurfaceObject_t s, int x, int y, cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	*value = surf2Dread<T>(s, x, y, mode);
}
template <class T>
void surf3Dread(T* value, cudaSurfaceObject_t s, int x, int y, int z,
                cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	*value = surf3Dread<T>(s, x, y, z, mode);
}
template <class T>
void surf1Dwrite(T value, cudaSurfaceObject_t s, int x, cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	Velquari::CUDA::detail::surfaceWrite(value, s, x, 0, 0, 1, mode);
}
template <class T>
void surf2Dwrite(T value, cudaSurfaceObject_t s, int x, int y, cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	Velquari::CUDA::detail::surfaceWrite(value, s, x, y, 0, 2, mode);
}
template <class T>
void surf3Dwrite(T value, cudaSurfaceObject_t s, int x, int y, int z,
                 cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)
{
	Velquari::CUDA::detail::surfaceWrite(value, s, x, y, z, 3, mode);
}
