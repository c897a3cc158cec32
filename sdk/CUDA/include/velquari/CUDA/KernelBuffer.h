#pragma once

#include <cstddef>
#include <cstdint>

namespace Velquari::CUDA
{
	/// How a kernel sees a device image, passed to kernels by value (48 bytes, the same layout in
	/// host and device code of both builds).
	///
	/// Linear form (`devicePointer` not 0): element (x, y, z) lies at
	/// devicePointer + (z * dimY + y) * rowPitch + x * bytesPerElement; an element holds all
	/// channels of one pixel. Surface form (`devicePointer` 0): the image is the surface object
	/// `surface`, reached 3-D when dimZ > 1, else 2-D when dimY > 1, else 1-D, with x in bytes.
	/// Read and write elements with velquari/CUDA/KernelBufferAccess.h, which honours both forms.
	struct KernelBuffer
	{
		std::int32_t dimX = 0;
		std::int32_t dimY = 0;
		std::int32_t dimZ = 0;
		std::int32_t padding0 = 0;
		/// Address of element (0, 0, 0) in device memory; 0 for a surface.
		std::uint64_t devicePointer = 0;
		/// Bytes from one row to the next (rows of all slices are equally spaced).
		std::uint64_t rowPitch = 0;
		/// Bytes of one element: channels times the sample size.
		std::int32_t bytesPerElement = 0;
		std::int32_t padding1 = 0;
		/// Surface object (a cudaSurfaceObject_t) when `devicePointer` is 0.
		std::uint64_t surface = 0;
	};

	static_assert(sizeof(KernelBuffer) == 48, "KernelBuffer is a 48-byte record shared with device code");
	static_assert(offsetof(KernelBuffer, dimX) == 0 && offsetof(KernelBuffer, dimY) == 4 &&
	                  offsetof(KernelBuffer, dimZ) == 8 && offsetof(KernelBuffer, devicePointer) == 16 &&
	                  offsetof(KernelBuffer, rowPitch) == 24 && offsetof(KernelBuffer, bytesPerElement) == 32 &&
	                  offsetof(KernelBuffer, surface) == 40,
	              "KernelBuffer field offsets are fixed");
}
