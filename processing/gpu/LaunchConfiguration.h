#pragma once

#include <Eigen/Core>

namespace Velquari::US::GPU
{
	/// Blocks per axis and threads per block per axis of one kernel launch.
	struct LaunchConfiguration
	{
		Eigen::Vector3i grid = Eigen::Vector3i::Ones();
		Eigen::Vector3i block = Eigen::Vector3i::Ones();
	};

	/// The device properties the launch sizing reads.
	struct LaunchLimits
	{
		int warpSize = 32;
		int maxThreadsPerBlock = 1024;
		Eigen::Vector3i maxThreadsDim{1024, 1024, 64};
		int maxBlocksPerMultiProcessor = 16;

		/// Whether every entry is positive. A device that reports no properties (a failed query
		/// leaves them zeroed) is sized with the default limits above instead.
		bool isUsable() const;
	};

	/// Makes sure a CUDA context is current on the calling thread: when the driver reports none
	/// (or the query fails), retains the primary context of device 0 and makes it current.
	void ensureCudaContext();

	/// Block and grid for a kernel that writes one element per thread over `extents` (width,
	/// height, slices of the buffer it writes), with the limits of device 0, queried on every call.
	LaunchConfiguration computeLaunchConfiguration(const Eigen::Vector3i& extents);

	/// The same for given limits. The block is the extents when they fit in one warp; otherwise
	/// it grows by doubling one axis at a time (axes that split evenly first, then the axis with
	/// the most blocks left, x before y before z on ties) until it holds at least a warp and
	/// either reaches the thread limit or leaves no more blocks than one multiprocessor holds;
	/// no axis grows beyond maxThreadsDim, nor the block beyond maxThreadsPerBlock.
	/// Extents below 1 count as 1; unusable limits are replaced by the defaults of `LaunchLimits`.
	LaunchConfiguration computeLaunchConfiguration(const Eigen::Vector3i& extents, const LaunchLimits& limits);

	/// Whether `extents` hold no element (an extent below 1). A launcher given such extents returns
	/// at once, launching nothing: sizing counts an extent below 1 as 1, which would run a thread
	/// for every element of the other extents (up to 2^31 - 1 each) with nothing to write.
	bool holdsNoElements(const Eigen::Vector3i& extents);

	/// Blocks per axis that cover `extents` with blocks of `block`: (extent - 1) / block + 1.
	Eigen::Vector3i gridSize(const Eigen::Vector3i& extents, const Eigen::Vector3i& block);

	/// Which query reads the last CUDA error after a launch: `Peek` leaves it set, `Get` clears it.
	enum class LastErrorQuery
	{
		Peek,
		Get
	};

	/// Reads the calling thread's last CUDA error right after a launch of `kernelName` and hands
	/// it to the host's reporter (`CUDA::Utils::printError`, with the kernel's name as the
	/// message's source location). Never waits for the kernel. Returns whether there was an error.
	bool reportLaunchError(const char* kernelName, LastErrorQuery query = LastErrorQuery::Peek) noexcept;
}
