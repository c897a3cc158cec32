#pragma once

// The atomic functions of CUDA C++ that kernels use, for the CPU device layer. Blocks of one
// launch run in parallel on the OpenMP threads, so an address that several threads add to is
// updated with a real atomic read-modify-write. Relaxed order is enough: what the threads add is
// read after the launch, which returns only when every block has finished.

/// Adds `value` to `*address` atomically and returns the old value, like CUDA's.
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value)
{
	return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
