#pragma once

// Function qualifiers of CUDA C++ for the CPU device layer: kernels and device functions are
// ordinary host functions. `__shared__` and `__syncthreads` are deliberately missing: the CPU
// launch runs the threads of a block one after the other, so kernels that need them must not
// compile here. `__restrict__` is a keyword of the host compiler already. `__noinline__` is not
// defined: the standard library spells `__attribute__((__noinline__))`.

#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif
#ifndef __constant__
#define __constant__
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
