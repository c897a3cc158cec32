#pragma once

/// Which device layer this translation unit compiles against.
///
/// VELQUARI_CUDA_CPU is 1 in the default build: `.cu` files are compiled as C++ by the host
/// compiler and run on the CPU layer of `velquari/CUDA/cpu/`. It is 0 when nvcc compiles the
/// file (`__CUDACC__`) or when the CUDA build compiles a plain C++ file against the real runtime
/// (VelquariCUDA then defines VELQUARI_CUDA_GPU for every user).
#if defined(__CUDACC__) || defined(VELQUARI_CUDA_GPU)
#define VELQUARI_CUDA_CPU 0
#else
#define VELQUARI_CUDA_CPU 1
#endif
