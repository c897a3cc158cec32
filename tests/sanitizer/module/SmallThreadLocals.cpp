// Loaded with dlopen by the leak check's test: its thread-local memory lives in blocks glibc
// allocates for each thread on its first use (dynamic TLS), a few bytes each.
#include <cstdint>
#include <memory>

namespace
{
	thread_local std::unique_ptr<std::uint64_t[]> heldByThisThread;
}

// Gives this thread memory that only its thread-local block points to, and returns where that
// block begins.
extern "C" __attribute__((visibility("default"))) const void* holdMemoryInThreadLocal()
{
	heldByThisThread = std::make_unique<std::uint64_t[]>(4);
	return &heldByThisThread;
}
