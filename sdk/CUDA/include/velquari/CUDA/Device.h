#pragma once

/// The device layer every `.cu` file includes first.
///
/// With nvcc (the CUDA build) this is the CUDA runtime itself. In the default build the `.cu`
/// files are compiled as C++ by the host compiler and this brings in the CPU device layer, which
/// provides what the kernels use of CUDA C++ under CUDA's names: the qualifiers, `dim3`, the
/// built-in indices (`threadIdx`, `blockIdx`, `blockDim`, `gridDim`, per thread), the vector
/// types with their `make_*` functions, the device math and intrinsics, `atomicAdd` on unsigned
/// long long, surfaces, and the host runtime (errors, device properties, memory,
/// synchronisation).
///
/// Kernels run on the CPU one thread after another within a block (blocks in parallel on the
/// OpenMP threads), so they must not use shared memory or `__syncthreads`; both are left
/// undefined here so that such a kernel fails to compile in the default build. Launch kernels
/// with `Velquari::CUDA::launch` (velquari/CUDA/Launch.h), never with `<<<>>>`.

#include <velquari/CUDA/Config.h>

#if VELQUARI_CUDA_CPU
#include <velquari/CUDA/cpu/Atomics.h>
#include <velquari/CUDA/cpu/Builtins.h>
#include <velquari/CUDA/cpu/Math.h>
#include <velquari/CUDA/cpu/Qualifiers.h>
#include <velquari/CUDA/cpu/Runtime.h>
#include <velquari/CUDA/cpu/Surface.h>
#include <velquari/CUDA/cpu/VectorTypes.h>
#else
#include <cuda_runtime.h>
#endif
