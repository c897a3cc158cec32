// The global operator new of our programs: the one of the C++ library but for its failure, which
// throws AllocationFailure with the bytes asked for (a std::bad_alloc still), so that a step's
// own containers failing say how large the request was instead of a bare "std::bad_alloc".
// Replaceable operator new is defined once per program: this file is compiled into every
// executable of the build (cmake/QuorvaneOptions.cmake, quorvane_add_operator_new), not into a
// shared library, where whether it took precedence over the C++ library's would depend on the
// order of loading. The sanitizers bring their own operator new, which finds mismatched new and
// delete: sanitizer builds keep theirs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#error "sanitizer builds keep the sanitizer's operator new: this file is not built with them"
#endif

#include <velquari/Core/MemoryBudget.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace
{
	/// What the memory of a failed request is for, as far as operator new knows.
	constexpr const char* kWhat = "working data";

	/// Set while a failure is being reported: its message takes memory too, and a request that
	/// fails then throws a plain std::bad_alloc instead of recursing.
	thread_local bool reporting = false;

	void* tryAllocate(std::size_t size, std::size_t alignment)
	{
		if (size == 0)
			size = 1;
		if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
			return std::malloc(size);
		void* memory = nullptr;
		return ::posix_memalign(&memory, std::max(alignment, sizeof(void*)), size) == 0 ? memory : nullptr;
	}

	/// Memory of `size` bytes aligned to `alignment`, asking the new-handler for room while there is one;
	/// null when there is none. Whatever the new-handler throws passes through.
	void* allocate(std::size_t size, std::size_t alignment)
	{
		for (;;)
		{
			if (void* memory = tryAllocate(size, alignment))
				return memory;
			const std::new_handler handler = std::get_new_handler();
			if (!handler)
				return nullptr;
			handler();
		}
	}

	[[noreturn]] void fail(std::size_t size)
	{
		if (reporting)
			throw std::bad_alloc();
		reporting = true;
		struct Done
		{
			~Done() { reporting = false; }
		} done;
		throw Velquari::AllocationFailure(size, kWhat);
	}

	void* allocateOrThrow(std::size_t size, std::size_t alignment)
	{
		if (void* memory = allocate(size, alignment))
			return memory;
		fail(size);
	}

	void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept
	{
		try
		{
			return allocate(size, alignment);
		}
		catch (...)
		{
			return nullptr;
		}
	}
}

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateOrThrow(size, std::size_t(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateOrThrow(size, std::size_t(alignment)); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
	return allocateOrNull(size, std::size_t(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
	return allocateOrNull(size, std::size_t(alignment));
}

// Every form, aligned or not, comes from malloc or posix_memalign: free releases each.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
