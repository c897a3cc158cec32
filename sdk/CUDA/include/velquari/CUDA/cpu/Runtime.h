#pragma once

// The host side of the CUDA runtime for the CPU device layer: error codes and the per-thread
// last error, device properties, device memory (which is host memory here) and
// synchronisation. Names, signatures and error codes are CUDA's, so that code written against
// the runtime compiles unchanged in both builds. Launches are synchronous on the CPU: every
// kernel has finished when its launch returns, so the synchronisation calls only report the
// last error.

#include <cstddef>

/// CUDA's error codes, with CUDA's values (a subset: those this layer can produce).
enum cudaError
{
	cudaSuccess = 0,
	cudaErrorInvalidValue = 1,
	cudaErrorMemoryAllocation = 2,
	cudaErrorInitializationError = 3,
	cudaErrorInvalidConfiguration = 9,
	cudaErrorInvalidPitchValue = 12,
	cudaErrorInvalidDevicePointer = 17,
	cudaErrorInvalidMemcpyDirection = 21,
	cudaErrorNoDevice = 100,
	cudaErrorInvalidDevice = 101,
	cudaErrorInvalidResourceHandle = 400,
	cudaErrorIllegalAddress = 700,
	cudaErrorLaunchFailure = 719,
	cudaErrorNotSupported = 801,
	cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

/// Copy directions; every kind is a plain memory copy here.
enum cudaMemcpyKind
{
	cudaMemcpyHostToHost = 0,
	cudaMemcpyHostToDevice = 1,
	cudaMemcpyDeviceToHost = 2,
	cudaMemcpyDeviceToDevice = 3,
	cudaMemcpyDefault = 4
};

/// The device properties this layer reports. The CPU device: warpSize 32, maxThreadsPerBlock
/// 1024, maxThreadsDim {1024, 1024, 64}, maxGridSize {2^31 - 1, 65535, 65535},
/// maxBlocksPerMultiProcessor 16, one multiprocessor per OpenMP processor, compute capability
/// 0.0 (not a GPU architecture).
struct cudaDeviceProp
{
	char name[256];
	std::size_t totalGlobalMem;
	int warpSize;
	int maxThreadsPerBlock;
	int maxThreadsDim[3];
	int maxGridSize[3];
	int maxBlocksPerMultiProcessor;
	int multiProcessorCount;
	int major;
	int minor;
};

/// Streams exist only as the default stream (null).
typedef struct CUstream_st* cudaStream_t;

/// CUDA's description of an error code ("invalid configuration argument"); "unrecognized error
/// code" for a value that is not a CUDA error.
const char* cudaGetErrorString(cudaError_t error);
/// The enumerator's name ("cudaErrorInvalidConfiguration").
const char* cudaGetErrorName(cudaError_t error);
/// The calling thread's last error, which is then reset to cudaSuccess.
cudaError_t cudaGetLastError();
/// The calling thread's last error, left as it is.
cudaError_t cudaPeekAtLastError();

/// One device: number 0.
cudaError_t cudaGetDeviceCount(int* count);
/// Properties of device 0 (see cudaDeviceProp). Another device number gives
/// cudaErrorInvalidDevice; while a test makes the device report no properties, the struct is
/// zeroed and cudaErrorNoDevice is returned.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);

/// Device memory is host memory, aligned to 256 bytes like CUDA's. Zero bytes give null and
/// cudaSuccess; more than the machine's physical memory gives cudaErrorMemoryAllocation.
cudaError_t cudaMalloc(void** devPtr, std::size_t size);
/// Rows of `widthBytes` bytes, each starting at a multiple of 64 bytes (`*pitch`).
cudaError_t cudaMallocPitch(void** devPtr, std::size_t* pitch, std::size_t widthBytes, std::size_t height);
/// Null is accepted; a pointer this layer did not allocate gives cudaErrorInvalidValue.
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* devPtr, int value, std::size_t count);
cudaError_t cudaMemset2D(void* devPtr, std::size_t pitch, int value, std::size_t width, std::size_t height);

/// Launches complete before they return; these report pending device-side faults (an illegal
/// surface access) like CUDA and otherwise return cudaSuccess.
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

template <class T>
cudaError_t cudaMalloc(T** devPtr, std::size_t size)
{
	return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
cudaError_t cudaMallocPitch(T** devPtr, std::size_t* pitch, std::size_t widthBytes, std::size_t height)
{
	return cudaMallocPitch(reinterpret_cast<void**>(devPtr), pitch, widthBytes, height);
}
