#pragma once

/// The one call of the CUDA driver API the plug-in makes: `cuCtxGetCurrent`. In the CUDA build
/// this is the driver's <cuda.h>; on the CPU device layer a context is a per-thread handle that
/// `Utils::PrimaryContext::retain` sets.

#include <velquari/CUDA/Config.h>

#if VELQUARI_CUDA_CPU

/// The driver's result codes used here, with the driver's values.
typedef enum cudaError_enum
{
	CUDA_SUCCESS = 0,
	CUDA_ERROR_INVALID_VALUE = 1,
	CUDA_ERROR_NOT_INITIALIZED = 3
} CUresult;

typedef struct CUctx_st* CUcontext;

/// The context current on the calling thread (null when none is), or CUDA_ERROR_INVALID_VALUE
/// for a null argument.
CUresult cuCtxGetCurrent(CUcontext* context);

#else
#include <cuda.h>
#endif
