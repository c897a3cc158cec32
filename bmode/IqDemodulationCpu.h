#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Velquari::US::IqDemodulationCpu
{
	/// What one demodulation of float RF reads besides the samples: all built once per cache.
	struct Plan
	{
		/// The low-pass taps, `length` of them (odd), applied centred on tap length / 2.
		const float* taps;
		int length;
		/// Two factors per RF row: the carrier's I and Q (2 cos, -2 sin of its phase).
		const float* carrier;
		/// The RF rows that decimation keeps, `rowCount` of them, in output order.
		const int* rows;
		int rowCount;
	};

	/// Receives the sums of output row `row` of slice `slice`: `width` I and `width` Q values, valid
	/// only during the call. Called from the OpenMP threads, each row once, in no set order.
	using RowSink = std::function<void(int slice, int row, const float* i, const float* q)>;

	/// Mixing, low-pass filtering along y and decimation of RF (`width` x `height` x `slices`, one
	/// channel of type T: int8, uint8, int16, uint16 or float), each kept row's I and Q sums handed
	/// to `sink`, so that a step that follows (storing, log compression) takes the row while it is
	/// in the cache. The values of the GL programs: each sample, as a float, times its row's
	/// carrier factor in single precision (0 where `valid` is given and holds 0 for the sample),
	/// and each kept row the sum over its taps, one rounded product and one addition per tap (the
	/// software renderer does not fuse the filter program's multiply-add), tap by tap from the
	/// first that meets the image, samples beyond the image left out. Only kept rows are filtered.
	template <class T>
	void mixFilterDecimate(const T* rf, const std::uint8_t* valid, int width, int height, int slices,
	                       const Plan& plan, const RowSink& sink);

	/// Calls `part(begin, end)` over `count` items cut into contiguous blocks, one block per OpenMP
	/// thread: the passes over whole frames besides the filter (checks, masks, stores) run on all
	/// cores too. Blocks are disjoint; `part` may write only its own block's items.
	void forEachBlock(std::size_t count, const std::function<void(std::size_t, std::size_t)>& part);

	/// Whether any of the `count` samples is NaN or infinite.
	bool anyNonFinite(const float* samples, std::size_t count);
	/// Whether any of the `count` samples equals `value`.
	bool anyEqual(const std::int16_t* samples, std::size_t count, std::int16_t value);
}
