#pragma once

/// The host side of the CUDA runtime for plain C++ files: errors, device properties, memory,
/// synchronisation, surfaces, and the vector types and `dim3` as host code sees them. The real
/// runtime API in the CUDA build, the CPU device layer otherwise. `.cu` files include
/// velquari/CUDA/Device.h instead.

#include <velquari/CUDA/Config.h>

#if VELQUARI_CUDA_CPU
#include <velquari/CUDA/cpu/Runtime.h>
#include <velquari/CUDA/cpu/Surface.h>
#include <velquari/CUDA/cpu/VectorTypes.h>
#else
#include <cuda_runtime_api.h>
#include <vector_functions.h>
#endif
