/*
 * Implements the CPU device's memory calls on host memory. allocate rounds each request up to 256
 * bytes and records the block and its rounded size in a map guarded by a mutex. Under
 * AddressSanitizer it also poisons the slack. cudaFree accepts only blocks in that map, unpoisons
 * them and frees them. Copies and fills use memmove and memset whatever the copy kind. Errors are
 * also made the thread's last error.
 */
#include "DeviceState.h"

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace Velquari::CUDA::detail
{
	namespace
	{
		// Both the alignment of every block and the unit its size is rounded to; aligned_alloc
		// needs the size to be a multiple of it.
		constexpr std::size_t kAllocationAlignment = 256;
		// Each pitched row is rounded up to a multiple of this many bytes.
		constexpr std::size_t kPitchAlignment = 64;

		// Every live allocation, so that cudaFree can refuse pointers it did not hand out.
		struct Allocations
		{
			std::mutex mutex;
			// Keyed by block start; the value is the rounded size, so cudaFree can unpoison the
			// slack as well as the data.
			std::unordered_map<void*, std::size_t> sizes;
		};
		Allocations& allocations()
		{
			static Allocations instance;
			return instance;
		}

		std::size_t physicalMemory()
		{
			const long pages = sysconf(_SC_PHYS_PAGES);
			const long pageSize = sysconf(_SC_PAGESIZE);
			// When sysconf cannot tell, no limit is assumed, and only aligned_alloc's own failure
			// refuses a request.
			if (pages <= 0 || pageSize <= 0)
				return std::numeric_limits<std::size_t>::max();
			return std::size_t(pages) * std::size_t(pageSize);
		}

		/// Under AddressSanitizer, bytes that belong to no element (the rounding of an allocation,
		/// the padding at the end of each pitched row) are poisoned, so that a kernel that reads
		/// past its data is reported instead of reading what happens to lie there.
		void poison([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t size)
		{
#if defined(__SANITIZE_ADDRESS__)
			ASAN_POISON_MEMORY_REGION(begin, size);
#endif
		}
		void unpoison([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t size)
		{
#if defined(__SANITIZE_ADDRESS__)
			ASAN_UNPOISON_MEMORY_REGION(begin, size);
#endif
		}

		cudaError_t allocate(void** pointer, std::size_t size)
		{
			*pointer = nullptr;
			// Zero bytes succeed with a null pointer and record nothing; cudaFree accepts null, so
			// the pair still matches.
			if (size == 0)
				return cudaSuccess;
			// Like a device, refuse what the memory cannot hold instead of letting the allocator abort.
			if (size > physicalMemory() - kAllocationAlignment)
				return recordError(cudaErrorMemoryAllocation);
			// For example, 300 bytes become (300 + 255) / 256 * 256 = 512. The size check above
			// keeps size + 255 from wrapping.
			const std::size_t rounded = (size + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
			void* p = std::aligned_alloc(kAllocationAlignment, rounded);
			if (!p)
				return recordError(cudaErrorMemoryAllocation);
			auto& all = allocations();
			// If recording the block throws, it is freed at once, so a block cudaFree could not
			// find is never handed out.
			try
			{
				std::lock_guard<std::mutex> lock(all.mutex);
				all.sizes.emplace(p, rounded);
			}
			catch (...)
			{
				std::free(p);
				return recordError(cudaErrorMemoryAllocation);
			}
			// With 300 of 512 bytes asked for, bytes 300 to 511 are poisoned.
			poison(static_cast<unsigned char*>(p) + size, rounded - size);
			*pointer = p;
			return cudaSuccess;
		}

		// Relies on the enumerators running in order from cudaMemcpyHostToHost to
		// cudaMemcpyDefault; any other value is refused.
		bool validKind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }
	}

	std::size_t liveAllocations()
	{
		auto& all = allocations();
		std::lock_guard<std::mutex> lock(all.mutex);
		return all.sizes.size();
	}
}

using namespace Velquari::CUDA::detail;

cudaError_t cudaMalloc(void** devPtr, std::size_t size)
{
	// A null out-pointer is refused before allocate writes through it.
	if (!devPtr)
		return recordError(cudaErrorInvalidValue);
	return allocate(devPtr, size);
}

cudaError_t cudaMallocPitch(void** devPtr, std::size_t* pitch, std::size_t widthBytes, std::size_t height)
{
	if (!devPtr || !pitch)
		return recordError(cudaErrorInvalidValue);
	*devPtr = nullptr;
	// Keeps widthBytes + 63 in the rounding below from wrapping.
	if (widthBytes > std::numeric_limits<std::size_t>::max() - kPitchAlignment)
		return recordError(cudaErrorMemoryAllocation);
	// For example, a width of 100 bytes gives a pitch of 128.
	const std::size_t rowPitch = (widthBytes + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
	// Refuses a pitch times height that would wrap. A height of zero gives a zero-byte allocation:
	// success, a null pointer and the pitch still set.
	if (height != 0 && rowPitch > std::numeric_limits<std::size_t>::max() / height)
		return recordError(cudaErrorMemoryAllocation);
	const cudaError_t error = allocate(devPtr, rowPitch * height);
	if (error == cudaSuccess)
	{
		*pitch = rowPitch;
		// Skipped entirely when rows need no padding. With width 100 and pitch 128, bytes 100 to
		// 127 of each row are poisoned.
		for (std::size_t row = 0; row < height && rowPitch > widthBytes; ++row)
			poison(static_cast<unsigned char*>(*devPtr) + row * rowPitch + widthBytes, rowPitch - widthBytes);
	}
	return error;
}

cudaError_t cudaFree(void* devPtr)
{
	if (!devPtr)
		return cudaSuccess;
	auto& all = allocations();
	std::size_t size = 0;
	{
		// The block is found and erased under the lock, so a second free of the same pointer fails
		// with cudaErrorInvalidValue.
		std::lock_guard<std::mutex> lock(all.mutex);
		const auto found = all.sizes.find(devPtr);
		if (found == all.sizes.end())
			return recordError(cudaErrorInvalidValue);
		size = found->second;
		all.sizes.erase(found);
	}
	// Unpoisoned before freeing, so the allocator can reuse those bytes without sanitizer reports.
	unpoison(devPtr, size);
	std::free(devPtr);
	return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind)
{
	// The kind is checked before the count, so a bad kind fails even for zero bytes.
	if (!validKind(kind))
		return recordError(cudaErrorInvalidMemcpyDirection);
	if (count == 0)
		return cudaSuccess;
	if (!dst || !src)
		return recordError(cudaErrorInvalidValue);
	// memmove tolerates overlapping ranges; the pointers are not checked against the allocation
	// map.
	std::memmove(dst, src, count);
	return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind)
{
	if (!validKind(kind))
		return recordError(cudaErrorInvalidMemcpyDirection);
	// The pitch check comes before the empty-copy return, so a width wider than a pitch fails even
	// with a height of zero.
	if (width > dpitch || width > spitch)
		return recordError(cudaErrorInvalidPitchValue);
	if (width == 0 || height == 0)
		return cudaSuccess;
	if (!dst || !src)
		return recordError(cudaErrorInvalidValue);
	auto* d = static_cast<unsigned char*>(dst);
	const auto* s = static_cast<const unsigned char*>(src);
	for (std::size_t row = 0; row < height; ++row)
		std::memmove(d + row * dpitch, s + row * spitch, width);
	return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, std::size_t count)
{
	if (count == 0)
		return cudaSuccess;
	if (!devPtr)
		return recordError(cudaErrorInvalidValue);
	// As with std::memset, only the low byte of value is written.
	std::memset(devPtr, value, count);
	return cudaSuccess;
}

cudaError_t cudaMemset2D(void* devPtr, std::size_t pitch, int value, std::size_t width, std::size_t height)
{
	// Same order of checks as cudaMemcpy2D: pitch first, then empty extents, then null.
	if (width > pitch)
		return recordError(cudaErrorInvalidPitchValue);
	if (width == 0 || height == 0)
		return cudaSuccess;
	if (!devPtr)
		return recordError(cudaErrorInvalidValue);
	auto* d = static_cast<unsigned char*>(devPtr);
	for (std::size_t row = 0; row < height; ++row)
		std::memset(d + row * pitch, value, width);
	return cudaSuccess;
}
