#pragma once

// The built-in indices of a kernel thread. The CPU launch sets them on the OpenMP thread that
// runs the block before it calls the kernel. Initial-exec thread-local storage keeps reading
// them as cheap as a plain load (a kernel reads them in every thread).

#include <velquari/CUDA/cpu/VectorTypes.h>

#define VELQUARI_CUDA_THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))

extern VELQUARI_CUDA_THREAD_LOCAL uint3 threadIdx;
extern VELQUARI_CUDA_THREAD_LOCAL uint3 blockIdx;
extern VELQUARI_CUDA_THREAD_LOCAL uint3 blockDim;
extern VELQUARI_CUDA_THREAD_LOCAL uint3 gridDim;
/// Threads per warp, as the CPU device reports it.
constexpr int warpSize = 32;
