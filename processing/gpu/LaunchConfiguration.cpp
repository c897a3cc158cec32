#include "processing/gpu/LaunchConfiguration.h"

#include <velquari/CUDA/Driver.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/CUDA/Utils.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace Velquari::US::GPU
{
	namespace
	{
		using Vector3l = std::array<std::int64_t, 3>;

		/// v[0] * v[1] * v[2] for entries of at most 2^31, saturated instead of overflowing.
		std::int64_t product(const Vector3l& v)
		{
			const std::int64_t xy = v[0] * v[1];
			return v[2] != 0 && xy > std::numeric_limits<std::int64_t>::max() / v[2]
			           ? std::numeric_limits<std::int64_t>::max()
			           : xy * v[2];
		}

		/// The axis with the largest remainder among those that may grow (earlier axis on ties),
		/// or -1. With `evenOnly` only axes whose remainder splits evenly qualify. No axis may grow
		/// when the doubled block would exceed the device's threads per block.
		int axisToGrow(const Vector3l& block, const Vector3l& remainder, const Vector3l& maxThreadsDim,
		               std::int64_t maxThreadsPerBlock, bool evenOnly)
		{
			if (2 * product(block) > maxThreadsPerBlock)
				return -1;
			int axis = -1;
			for (int i = 0; i < 3; ++i)
			{
				const bool qualifies = remainder[i] > 0 && (!evenOnly || remainder[i] % 2 == 0) &&
				                       2 * block[i] <= maxThreadsDim[i];
				if (qualifies && (axis < 0 || remainder[i] > remainder[axis]))
					axis = i;
			}
			return axis;
		}
	}

	bool LaunchLimits::isUsable() const
	{
		return warpSize > 0 && maxThreadsPerBlock > 0 && maxBlocksPerMultiProcessor > 0 && maxThreadsDim.minCoeff() > 0;
	}

	void ensureCudaContext()
	{
		CUcontext context = nullptr;
		if (cuCtxGetCurrent(&context) != CUDA_SUCCESS || !context)
			CUDA::Utils::PrimaryContext::retain(0);
	}

	LaunchConfiguration computeLaunchConfiguration(const Eigen::Vector3i& extents)
	{
		cudaDeviceProp properties{};
		LaunchLimits limits;
		if (cudaGetDeviceProperties(&properties, 0) == cudaSuccess)
		{
			limits.warpSize = properties.warpSize;
			limits.maxThreadsPerBlock = properties.maxThreadsPerBlock;
			limits.maxThreadsDim = {properties.maxThreadsDim[0], properties.maxThreadsDim[1], properties.maxThreadsDim[2]};
			limits.maxBlocksPerMultiProcessor = properties.maxBlocksPerMultiProcessor;
		}
		else
		{
			// The failed query is not the launch's error: the launch reports its own.
			cudaGetLastError();
		}
		return computeLaunchConfiguration(extents, limits);
	}

	LaunchConfiguration computeLaunchConfiguration(const Eigen::Vector3i& extents, const LaunchLimits& requested)
	{
		const LaunchLimits limits = requested.isUsable() ? requested : LaunchLimits{};
		const Eigen::Vector3i d = extents.cwiseMax(1);
		const Vector3l dims{d[0], d[1], d[2]};
		const Vector3l maxThreadsDim{limits.maxThreadsDim[0], limits.maxThreadsDim[1], limits.maxThreadsDim[2]};
		const std::int64_t warp = limits.warpSize;
		const std::int64_t threadLimit =
		    limits.maxThreadsPerBlock % 3 == 0 ? limits.maxThreadsPerBlock / 3 : limits.maxThreadsPerBlock;
		const std::int64_t blocksPerMultiprocessor = limits.maxBlocksPerMultiProcessor;

		LaunchConfiguration configuration;
		if (product(dims) <= warp)
		{
			configuration.block = d;
			configuration.grid = gridSize(d, d);
			return configuration;
		}

		// Every round doubles one block axis within maxThreadsDim and the block within
		// maxThreadsPerBlock (which a thread limit that is no power of two would otherwise pass),
		// so the loop ends and the block can be launched.
		Vector3l block{1, 1, 1};
		Vector3l remainder = dims;
		while ((product(block) < threadLimit && product(remainder) > blocksPerMultiprocessor) || product(block) < warp)
		{
			int axis = axisToGrow(block, remainder, maxThreadsDim, limits.maxThreadsPerBlock, true);
			if (axis >= 0)
			{
				block[axis] *= 2;
				remainder[axis] /= 2;
				continue;
			}
			axis = axisToGrow(block, remainder, maxThreadsDim, limits.maxThreadsPerBlock, false);
			if (axis < 0)
				break;
			block[axis] *= 2;
			remainder[axis] = (remainder[axis] + 1) / 2;
		}
		configuration.block = Eigen::Vector3i(int(block[0]), int(block[1]), int(block[2]));
		configuration.grid = gridSize(d, configuration.block);
		return configuration;
	}

	bool holdsNoElements(const Eigen::Vector3i& extents) { return extents.minCoeff() < 1; }

	Eigen::Vector3i gridSize(const Eigen::Vector3i& extents, const Eigen::Vector3i& block)
	{
		Eigen::Vector3i grid;
		for (int i = 0; i < 3; ++i)
			grid[i] = (extents[i] - 1) / block[i] + 1;
		return grid;
	}

	bool reportLaunchError(const char* kernelName, LastErrorQuery query) noexcept
	{
		const cudaError_t error = query == LastErrorQuery::Peek ? cudaPeekAtLastError() : cudaGetLastError();
		return CUDA::Utils::printError(error, kernelName ? kernelName : "", -1);
	}
}
