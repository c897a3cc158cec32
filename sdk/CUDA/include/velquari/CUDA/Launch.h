#pragma once

/// Kernel launches for `.cu` files: `Velquari::CUDA::launch(kernel, grid, block, args...)`, or
/// `launch<kernel>(grid, block, args...)`, which lets the host compiler inline the kernel into
/// the CPU thread loop (use it for hot kernels).
///
/// With nvcc this is `kernel<<<grid, block>>>(args...)` on the default stream, asynchronous (a
/// host-compiled file of the CUDA build cannot launch).
/// On the CPU device layer the launch first checks the configuration like CUDA (every extent at
/// least 1, the block within maxThreadsDim and maxThreadsPerBlock, the grid within maxGridSize);
/// a bad one launches nothing and becomes the calling thread's last error
/// (cudaErrorInvalidConfiguration, read with cudaPeekAtLastError or cudaGetLastError). Otherwise
/// it runs the blocks in parallel on the OpenMP threads (dynamic schedule over the flattened
/// block index, x fastest: the blocks of one launch may cost very different amounts, like the
/// deep rows of a beamformed image, which sum wider apertures) and the threads of each block one
/// after the other (x fastest), setting the built-in indices before each call, and returns when
/// every thread has finished.
/// The arguments are converted to the kernel's parameter types once per launch, as CUDA does.

#include <velquari/CUDA/Device.h>

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Velquari::CUDA
{
#if VELQUARI_CUDA_CPU
	namespace detail
	{
		/// Whether grid and block can be launched; if not, records cudaErrorInvalidConfiguration as
		/// the calling thread's last error.
		bool checkLaunch(const dim3& grid, const dim3& block);
		/// Makes device-side faults of the launch that just ended (trapped surface accesses) the
		/// calling thread's last error.
		void finishLaunch();

		/// Runs `thread()` once per thread of the grid with the built-in indices set.
		template <class Thread>
		void runGrid(const dim3& grid, const dim3& block, const Thread& thread)
		{
			if (!checkLaunch(grid, block))
				return;
			const std::int64_t gx = grid.x;
			const std::int64_t gxy = gx * grid.y;
			const std::int64_t blocks = gxy * grid.z;
#ifdef _OPENMP
#pragma omp parallel if (blocks > 1)
#endif
			{
				blockDim = block;
				gridDim = grid;
#ifdef _OPENMP
#pragma omp for schedule(dynamic)
#endif
				for (std::int64_t b = 0; b < blocks; ++b)
				{
					blockIdx = uint3{unsigned(b % gx), unsigned(b % gxy / gx), unsigned(b / gxy)};
					for (unsigned z = 0; z < block.z; ++z)
						for (unsigned y = 0; y < block.y; ++y)
							for (unsigned x = 0; x < block.x; ++x)
							{
								threadIdx = uint3{x, y, z};
								thread();
							}
				}
			}
			finishLaunch();
		}

		template <class Kernel>
		struct KernelParameters;
		template <class... Params>
		struct KernelParameters<void (*)(Params...)>
		{
			using Tuple = std::tuple<std::decay_t<Params>...>;
		};
	}
#endif

#if VELQUARI_CUDA_CPU
	/// A launch whose work a CPU execution of the kernel does in place of the kernel's threads (for
	/// kernels that have one, with the same results): checks grid and block like any launch (a bad
	/// configuration runs nothing and becomes the calling thread's last error), then calls
	/// `execution()` once on the calling thread, which organises its own parallel work, and returns
	/// when it is done.
	template <class Execution>
	void launchCpuExecution(dim3 grid, dim3 block, const Execution& execution)
	{
		if (!detail::checkLaunch(grid, block))
			return;
		execution();
		detail::finishLaunch();
	}
#endif

	/// Launches `kernel` over `grid` blocks of `block` threads with `args`.
	template <class... Params, class... Args>
	void launch(void (*kernel)(Params...), dim3 grid, dim3 block, Args&&... args)
	{
		static_assert(sizeof...(Params) == sizeof...(Args), "a kernel launch needs one argument per parameter");
#if VELQUARI_CUDA_CPU
		const std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
		detail::runGrid(grid, block, [&] { std::apply(kernel, params); });
#elif defined(__CUDACC__)
		kernel<<<grid, block>>>(std::forward<Args>(args)...);
#else
		static_assert(sizeof...(Args) < 0, "kernels are launched from .cu files, which nvcc compiles");
#endif
	}

	/// The same with the kernel known at compile time.
	template <auto Kernel, class... Args>
	void launch(dim3 grid, dim3 block, Args&&... args)
	{
#if VELQUARI_CUDA_CPU
		using Parameters = typename detail::KernelParameters<decltype(Kernel)>::Tuple;
		static_assert(std::tuple_size_v<Parameters> == sizeof...(Args),
		              "a kernel launch needs one argument per parameter");
		const Parameters params(std::forward<Args>(args)...);
		detail::runGrid(grid, block, [&] { std::apply(Kernel, params); });
#elif defined(__CUDACC__)
		Kernel<<<grid, block>>>(std::forward<Args>(args)...);
#else
		static_assert(sizeof...(Args) < 0, "kernels are launched from .cu files, which nvcc compiles");
#endif
	}
}
