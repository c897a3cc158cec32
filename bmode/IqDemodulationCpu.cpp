#include "bmode/IqDemodulationCpu.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace Velquari::US::IqDemodulationCpu
{
	namespace
	{
		/// Tells ThreadSanitizer about the ordering that the OpenMP fork and join give (the OpenMP
		/// runtime is not instrumented), so that it checks the loop's own accesses between threads.
		void forkJoinRelease([[maybe_unused]] void* token)
		{
#if defined(__SANITIZE_THREAD__)
			__tsan_release(token);
#endif
		}
		void forkJoinAcquire([[maybe_unused]] void* token)
		{
#if defined(__SANITIZE_THREAD__)
			__tsan_acquire(token);
#endif
		}
	}

	namespace
	{
		/// RF rows [first, last) of one slice mixed with the carrier, I and Q rows of `width` each.
		struct MixedRows
		{
			int first = 0;
			int last = 0;
			std::vector<float> i, q;

			const float* rowI(int y, std::size_t width) const { return i.data() + std::size_t(y - first) * width; }
			const float* rowQ(int y, std::size_t width) const { return q.data() + std::size_t(y - first) * width; }
		};

		/// Mixes RF rows [first, last) of `slice`: each sample, as a float, times its row's carrier
		/// factor in single precision, 0 where `valid` holds 0 for it.
		template <class T>
		void mix(const T* rf, const std::uint8_t* valid, std::size_t width, int height, int slice, int first, int last,
		         const Plan& plan, MixedRows& mixed)
		{
			mixed.first = first;
			mixed.last = last;
			const std::size_t count = std::size_t(last - first) * width;
			if (mixed.i.size() < count)
			{
				mixed.i.resize(count);
				mixed.q.resize(count);
			}
			for (int y = first; y < last; ++y)
			{
				const std::size_t offset = (std::size_t(slice) * std::size_t(height) + std::size_t(y)) * width;
				const T* samples = rf + offset;
				const float ci = plan.carrier[2 * y];
				const float cq = plan.carrier[2 * y + 1];
				float* toI = mixed.i.data() + std::size_t(y - first) * width;
				float* toQ = mixed.q.data() + std::size_t(y - first) * width;
				if (valid)
				{
					const std::uint8_t* flags = valid + offset;
#pragma omp simd
					for (std::size_t x = 0; x < width; ++x)
					{
						toI[x] = flags[x] ? float(samples[x]) * ci : 0.0f;
						toQ[x] = flags[x] ? float(samples[x]) * cq : 0.0f;
					}
				}
				else
				{
#pragma omp simd
					for (std::size_t x = 0; x < width; ++x)
					{
						toI[x] = float(samples[x]) * ci;
						toQ[x] = float(samples[x]) * cq;
					}
				}
			}
		}

		/// About this many mixed samples per thread at a time: the rows a run of output rows reads
		/// stay in the cache while their taps run over them.
		constexpr std::size_t kMixedSamplesPerRun = std::size_t(1) << 17;
	}

	template <class T>
	void mixFilterDecimate(const T* rf, const std::uint8_t* valid, int width, int height, int slices,
	                       const Plan& plan, const RowSink& sink)
	{
		// Nothing to filter; the sizing below divides by the width and the kept rows.
		if (width < 1 || height < 1 || slices < 1 || plan.rowCount < 1)
			return;
		const int half = plan.length / 2;
		const std::size_t w = std::size_t(width);
		const std::int64_t outputRows = std::int64_t(slices) * plan.rowCount;
		// RF rows mixed per run: a run's rows, mixed once, serve every tap of every output row that
		// reads them instead of being mixed again for each. At least one output row's reach.
		const int runSpan = int(std::min<std::size_t>(std::size_t(height),
		                                              std::max<std::size_t>(std::size_t(plan.length), kMixedSamplesPerRun / w)));
		// Samples that need a conversion or a mask are mixed once per run; unmasked floats per tap.
		const bool premix = valid || !std::is_same_v<T, float>;
		int forkJoin = 0;
		forkJoinRelease(&forkJoin);
#pragma omp parallel
		{
			forkJoinAcquire(&forkJoin);
			// Each thread takes one contiguous block of output rows, run by run within a slice.
			const std::int64_t threads = omp_get_num_threads();
			const std::int64_t thread = omp_get_thread_num();
			const std::int64_t blockEnd = outputRows * (thread + 1) / threads;
			// The running sums of one output row, channel by channel, so that the columns vectorise.
			std::vector<float> sumI(w), sumQ(w);
			MixedRows mixed;
			for (std::int64_t item = outputRows * thread / threads; item < blockEnd;)
			{
				const int z = int(item / plan.rowCount);
				const int o0 = int(item % plan.rowCount);
				const int sliceEnd = int(std::min<std::int64_t>(plan.rowCount, o0 + (blockEnd - item)));
				// The output rows whose reach fits the run (one at least).
				int first = height, last = 0, o1 = o0;
				for (; o1 < sliceEnd; ++o1)
				{
					const int from = std::min(first, std::max(0, plan.rows[o1] - half));
					const int to = std::max(last, std::min(height, plan.rows[o1] + plan.length - half));
					if (o1 > o0 && to - from > runSpan)
						break;
					first = from;
					last = to;
				}
				if (premix)
					mix(rf, valid, w, height, z, first, last, plan, mixed);
				for (int o = o0; o < o1; ++o)
				{
					// Products rounded before they are added (the build fuses nothing it is not told
					// to): what the filter program's multiply-add gives on the software renderer.
					const int row = plan.rows[o];
					const int firstTap = std::max(-half, -row);
					const int lastTap = std::min(plan.length - half, height - row);
					std::fill(sumI.begin(), sumI.end(), 0.0f);
					std::fill(sumQ.begin(), sumQ.end(), 0.0f);
					float* si = sumI.data();
					float* sq = sumQ.data();
					for (int k = firstTap; k < lastTap; ++k)
					{
						const float tap = plan.taps[k + half];
						if (premix)
						{
							const float* mi = mixed.rowI(row + k, w);
							const float* mq = mixed.rowQ(row + k, w);
#pragma omp simd
							for (std::size_t x = 0; x < w; ++x)
							{
								si[x] = tap * mi[x] + si[x];
								sq[x] = tap * mq[x] + sq[x];
							}
							continue;
						}
						// Unmasked float samples: mixing is one product, as cheap as reading a mixed one.
						const int y = row + k;
						const T* samples = rf + (std::size_t(z) * std::size_t(height) + std::size_t(y)) * w;
						const float ci = plan.carrier[2 * y];
						const float cq = plan.carrier[2 * y + 1];
#pragma omp simd
						for (std::size_t x = 0; x < w; ++x)
						{
							si[x] = tap * (float(samples[x]) * ci) + si[x];
							sq[x] = tap * (float(samples[x]) * cq) + sq[x];
						}
					}
					sink(z, o, si, sq);
				}
				item += o1 - o0;
			}
			forkJoinRelease(&forkJoin);
		}
		forkJoinAcquire(&forkJoin);
	}

	template void mixFilterDecimate(const std::int8_t*, const std::uint8_t*, int, int, int, const Plan&, const RowSink&);
	template void mixFilterDecimate(const std::uint8_t*, const std::uint8_t*, int, int, int, const Plan&, const RowSink&);
	template void mixFilterDecimate(const std::int16_t*, const std::uint8_t*, int, int, int, const Plan&, const RowSink&);
	template void mixFilterDecimate(const std::uint16_t*, const std::uint8_t*, int, int, int, const Plan&, const RowSink&);
	template void mixFilterDecimate(const float*, const std::uint8_t*, int, int, int, const Plan&, const RowSink&);

	void forEachBlock(std::size_t count, const std::function<void(std::size_t, std::size_t)>& part)
	{
		// Below this, forking costs more than the pass.
		constexpr std::size_t kForkFrom = 1u << 16;
		int forkJoin = 0;
		forkJoinRelease(&forkJoin);
#pragma omp parallel if (count >= kForkFrom)
		{
			forkJoinAcquire(&forkJoin);
			const std::size_t threads = std::size_t(omp_get_num_threads());
			const std::size_t thread = std::size_t(omp_get_thread_num());
			const std::size_t begin = count * thread / threads;
			const std::size_t end = count * (thread + 1) / threads;
			if (begin < end)
				part(begin, end);
			forkJoinRelease(&forkJoin);
		}
		forkJoinAcquire(&forkJoin);
	}

	bool anyNonFinite(const float* samples, std::size_t count)
	{
		// One flag per thread, each written by its own thread only (one block each); read after the join.
		std::vector<std::uint8_t> found(std::size_t(std::max(1, omp_get_max_threads())), 0);
		forEachBlock(count, [&](std::size_t begin, std::size_t end) {
			// Branch-free, so that it vectorises: most frames hold finite samples only.
			bool nonFinite = false;
			for (std::size_t i = begin; i < end; ++i)
				nonFinite |= !(std::fabs(samples[i]) <= std::numeric_limits<float>::max());
			found[std::size_t(omp_get_thread_num())] = nonFinite;
		});
		return std::any_of(found.begin(), found.end(), [](std::uint8_t f) { return f != 0; });
	}

	bool anyEqual(const std::int16_t* samples, std::size_t count, std::int16_t value)
	{
		// As `anyNonFinite`: one flag per thread, a branch-free loop.
		std::vector<std::uint8_t> found(std::size_t(std::max(1, omp_get_max_threads())), 0);
		forEachBlock(count, [&](std::size_t begin, std::size_t end) {
			bool equal = false;
			for (std::size_t i = begin; i < end; ++i)
				equal |= samples[i] == value;
			found[std::size_t(omp_get_thread_num())] = equal;
		});
		return std::any_of(found.begin(), found.end(), [](std::uint8_t f) { return f != 0; });
	}
}
