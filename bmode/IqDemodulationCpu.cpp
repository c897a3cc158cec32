#include "bmode/IqDemodulationCpu.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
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

	template <class T>
	void mixFilterDecimate(const T* rf, const std::uint8_t* valid, int width, int height, int slices,
	                       const Plan& plan, const RowSink& sink)
	{
		const int half = plan.length / 2;
		const std::size_t w = std::size_t(width);
		int forkJoin = 0;
		forkJoinRelease(&forkJoin);
#pragma omp parallel
		{
			forkJoinAcquire(&forkJoin);
			// The running sums of one output row, channel by channel, so that the columns vectorise.
			std::vector<float> sumI(w), sumQ(w);
#pragma omp for collapse(2) schedule(static)
			for (int z = 0; z < slices; ++z)
				for (int o = 0; o < plan.rowCount; ++o)
				{
					// Products rounded before they are added (the build fuses nothing it is not told
					// to): what the filter program's multiply-add gives on the software renderer.
					const int row = plan.rows[o];
					const int first = std::max(-half, -row);
					const int last = std::min(plan.length - half, height - row);
					std::fill(sumI.begin(), sumI.end(), 0.0f);
					std::fill(sumQ.begin(), sumQ.end(), 0.0f);
					float* si = sumI.data();
					float* sq = sumQ.data();
					for (int k = first; k < last; ++k)
					{
						const int y = row + k;
						const std::size_t offset = (std::size_t(z) * std::size_t(height) + std::size_t(y)) * w;
						const T* samples = rf + offset;
						const float tap = plan.taps[k + half];
						const float ci = plan.carrier[2 * y];
						const float cq = plan.carrier[2 * y + 1];
						if (valid)
						{
							const std::uint8_t* flags = valid + offset;
#pragma omp simd
							for (std::size_t x = 0; x < w; ++x)
							{
								const float i = flags[x] ? float(samples[x]) * ci : 0.0f;
								const float q = flags[x] ? float(samples[x]) * cq : 0.0f;
								si[x] = tap * i + si[x];
								sq[x] = tap * q + sq[x];
							}
						}
						else
						{
#pragma omp simd
							for (std::size_t x = 0; x < w; ++x)
							{
								si[x] = tap * (float(samples[x]) * ci) + si[x];
								sq[x] = tap * (float(samples[x]) * cq) + sq[x];
							}
						}
					}
					sink(z, o, si, sq);
				}
			forkJoinRelease(&forkJoin);
		}
		forkJoinAcquire(&forkJoin);
	}

	template <class T>
	void mixFilterDecimate(const T* rf, const std::uint8_t* valid, int width, int height, int slices,
	                       const Plan& plan, float* iq)
	{
		const std::size_t w = std::size_t(width);
		mixFilterDecimate(rf, valid, width, height, slices, plan, [&](int z, int o, const float* i, const float* q) {
			float* out = iq + (std::size_t(z) * std::size_t(plan.rowCount) + std::size_t(o)) * w * 2;
			for (std::size_t x = 0; x < w; ++x)
			{
				out[2 * x] = i[x];
				out[2 * x + 1] = q[x];
			}
		});
	}

	template void mixFilterDecimate(const std::int8_t*, const std::uint8_t*, int, int, int, const Plan&, float*);
	template void mixFilterDecimate(const std::uint8_t*, const std::uint8_t*, int, int, int, const Plan&, float*);
	template void mixFilterDecimate(const std::int16_t*, const std::uint8_t*, int, int, int, const Plan&, float*);
	template void mixFilterDecimate(const std::uint16_t*, const std::uint8_t*, int, int, int, const Plan&, float*);
	template void mixFilterDecimate(const float*, const std::uint8_t*, int, int, int, const Plan&, float*);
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
}
