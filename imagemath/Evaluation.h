#pragma once

#include <imagemath/Array.h>
#include <imagemath/ElementIO.h>
#include <imagemath/Messages.h>

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>

#include <omp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace Velquari::ImageMath
{
	namespace detail
	{
		/// Tells ThreadSanitizer about the ordering that the OpenMP fork and join give (the OpenMP
		/// runtime is not instrumented), so that it checks the loop's own accesses between threads.
		inline void forkJoinRelease([[maybe_unused]] void* token)
		{
#if defined(__SANITIZE_THREAD__)
			__tsan_release(token);
#endif
		}
		inline void forkJoinAcquire([[maybe_unused]] void* token)
		{
#if defined(__SANITIZE_THREAD__)
			__tsan_acquire(token);
#endif
		}
	}

	/// How an assignment ended.
	enum class Assignment
	{
		/// The GL evaluator rendered the expression into the image's texture copy.
		Gl,
		/// The CPU evaluation wrote the host copy.
		Cpu,
		/// Nothing was written: the expression does not fit the output, or the output's samples are of
		/// a type the evaluation does not write (logged); the output is untouched.
		Refused,
		/// The output's pixel type has no evaluation: nothing was written, the host copy is marked newest.
		Skipped
	};

	/// How the CPU evaluation shares an output among threads. By default it forks over contiguous
	/// blocks of slices, and only above 8 slices: most images are small, and forking costs more than
	/// it saves. A caller that knows its images are large asks for rows: every row of every slice is
	/// a unit of work, so that a single large slice is shared too. The values are the same either way.
	enum class CpuFork
	{
		AboveEightSlices,
		Rows
	};

	namespace internal
	{
		/// The pixel type of the first image leaf of `node` (depth first), or 0 without one.
		inline int firstLeafPixelType(const GlExprInterface& node)
		{
			if (const auto* leaf = dynamic_cast<const ArrayGlBase*>(&node))
				if (const SharedImage* image = leaf->leafImage())
					return image->descriptor().pixelType;
			for (const GlExprInterface* child : node.children())
				if (const int type = firstLeafPixelType(*child))
					return type;
			return 0;
		}

		/// The per-element loop over a typed output leaf: slices, rows, columns, channels (innermost),
		/// forked as `fork` says, on at most as many threads as the expression's per-thread caches
		/// serve. `store` turns a value (mapped to storage unless the output is raw) into the output's
		/// element.
		template <class Out, class E, class Store>
		void assignCpu(Out& output, const E& expression, Store store, CpuFork fork = CpuFork::AboveEightSlices)
		{
			using Stored = typename Out::ElementType;
			const ImageDescriptor d = output.image->descriptor();
			const int width = d.width;
			const int height = d.height;
			const int slices = d.slices;
			const int channels = d.channels;
			// No element: the units below would count the other extents' rows (up to 2^31 - 1 each) for nothing.
			if (width < 1 || height < 1 || slices < 1 || channels < 1)
				return;
			const std::size_t sliceStride = std::size_t(width) * std::size_t(height) * std::size_t(channels);
			Stored* const out = static_cast<Stored*>(output.data);
			const bool mapped = !output.rawValues && d.hasShiftOrScale();
			const int threads = std::max(1, std::min(omp_get_max_threads(), expression.threadCapacity()));
			// Units of work: whole slices, or single rows (contiguous blocks of them per thread).
			const int unitRows = fork == CpuFork::Rows ? 1 : height;
			const int unitsPerSlice = height / std::max(unitRows, 1);
			const int units = slices * unitsPerSlice;
			const bool forked = fork == CpuFork::Rows ? units > 1 : slices > 8;
			const std::size_t unitStride = std::size_t(width) * std::size_t(unitRows) * std::size_t(channels);

			// Values go through a local buffer: stores into the output (8-bit elements may alias anything)
			// would otherwise make the compiler reload the expression's fields per element. The buffer
			// holds whole pixels: when the output is also an input, every channel of a pixel must be
			// computed before any of them is stored, since a channel may read the pixel's other ones.
			constexpr std::size_t kChunk = 256;
			const std::size_t pixelElements = std::size_t(std::max(channels, 1));
			const std::size_t chunk = std::max<std::size_t>(1, kChunk / pixelElements) * pixelElements;

			int forkJoin = 0;
			detail::forkJoinRelease(&forkJoin);
#pragma omp parallel if (forked) num_threads(threads)
			{
				detail::forkJoinAcquire(&forkJoin);
				std::vector<double> storage(chunk);
				double* const buffer = storage.data();
#pragma omp for schedule(static)
				for (int unit = 0; unit < units; ++unit)
				{
					const int thread = omp_get_thread_num();
					const int z = unit / unitsPerSlice;
					int y = (unit % unitsPerSlice) * unitRows;
					std::size_t i = std::size_t(z) * sliceStride + std::size_t(y) * std::size_t(width) * std::size_t(channels);
					int x = 0;
					int c = 0;
					for (std::size_t left = unitStride; left > 0;)
					{
						const int n = int(std::min(left, chunk));
						for (int k = 0; k < n; ++k)
						{
							buffer[k] = expression.eval(Element{x, y, z, c, i + std::size_t(k), thread});
							if (++c == channels)
							{
								c = 0;
								if (++x == width)
								{
									x = 0;
									++y;
								}
							}
						}
						if (mapped)
							for (int k = 0; k < n; ++k)
								buffer[k] = d.originalToStorage(buffer[k]);
						for (int k = 0; k < n; ++k)
							out[i + std::size_t(k)] = store(buffer[k]);
						i += std::size_t(n);
						left -= std::size_t(n);
					}
				}
				detail::forkJoinRelease(&forkJoin);
			}
			detail::forkJoinAcquire(&forkJoin);
		}

		/// The loop storing values as the output's element type (see `detail::storeElement`).
		template <class Out, class E>
		void assignCpu(Out& output, const E& expression, CpuFork fork = CpuFork::AboveEightSlices)
		{
			assignCpu(
			    output, expression, [](double v) { return detail::storeElement<typename Out::ElementType>(v); }, fork);
		}

		/// Rebinds the expression to element type T (its leaves keep reading their own pixel types) and
		/// the output leaf, then runs the loop.
		template <class T, class Output, class E>
		void evaluateTyped(Output& output, const E& expression, CpuFork fork)
		{
			auto typedExpression = expression.template convertToTyped<T>();
			auto typedOutput = output.template convertToTyped<T>();
			assignCpu(typedOutput, typedExpression, fork);
		}

		/// Half-float outputs take the float values: host images hold half floats as raw 16-bit words,
		/// so each value is rounded to float, then to the nearest half.
		template <class Output, class E>
		void evaluateHalf(Output& output, const E& expression, CpuFork fork)
		{
			auto typedExpression = expression.template convertToTyped<float>();
			auto typedOutput = output.template convertToTyped<std::uint16_t>();
			assignCpu(typedOutput, typedExpression, [](double v) { return encodeHalf(float(v)); }, fork);
		}

		template <class Output, class E>
		Assignment assignOnCpu(Output& output, const E& expression, CpuFork fork = CpuFork::AboveEightSlices)
		{
			SharedImage& image = *output.image;
			const std::shared_ptr<MemImage> memory = image.sharedMem();
			if (!memory)
				return Assignment::Refused;
			const int pixelType = memory->descriptor().pixelType;
			using Declared = typename Output::ElementType;
			if constexpr (!std::is_void_v<Declared>)
			{
				if (pixelType != pixelTypeOf<Declared>())
				{
					Log::write(Log::Error, kCategory, kOutputTypeMismatch, pixelType, pixelTypeOf<Declared>());
					return Assignment::Refused;
				}
				// The loop is compiled for the first leaf's element type: that leaf, and every leaf of the
				// same type, is read without conversion dispatch.
				if (!visitPixelType(firstLeafPixelType(expression),
				                    [&](auto tag) { evaluateTyped<typename decltype(tag)::type>(output, expression, fork); }))
					evaluateTyped<Declared>(output, expression, fork);
			}
			else
			{
				if (pixelType == PixelType::HalfFloat)
					evaluateHalf(output, expression, fork);
				else if (!visitPixelType(pixelType,
				                         [&](auto tag) { evaluateTyped<typename decltype(tag)::type>(output, expression, fork); }))
				{
					image.setDirtyMem();
					return Assignment::Skipped;
				}
			}
			image.setDirtyMem();
			return Assignment::Cpu;
		}

		/// The assignment of an expression to an output leaf over a `SharedImage`: refused (logged, output
		/// untouched) when a leaf does not fit the output's extents and channels; else the GL evaluator
		/// first and the CPU evaluation when it declines.
		template <class Output, class E>
		Assignment assignExpression(Output& output, const E& expression)
		{
			const ImageDescriptor target = output.image->descriptor();
			const std::string mismatch = expression.shapeMismatch(target, target.channels);
			if (!mismatch.empty())
			{
				Log::write(Log::Error, kCategory, kShapeMismatch, mismatch);
				return Assignment::Refused;
			}
			if (output.assignGl(expression))
				return Assignment::Gl;
			return assignOnCpu(output, expression);
		}

		template <class Output, class E>
		void assign(Output& output, const E& expression)
		{
			assignExpression(output, expression);
		}
	}

	/// Evaluates `expression` into a new image of its descriptor (`imgDesc`) with element type T
	/// (unsigned char or float), with shift 0 and scale 1 when `resetValueMapping` is set. A GL image
	/// when the expression's device strategy is not 0 and the calling thread has a current GL context
	/// and the GL evaluator renders it; otherwise a host image written by the CPU evaluation. Null when
	/// the expression does not fit its own leaves' shapes (logged). `fork` tells the CPU evaluation
	/// how to share the image among threads.
	template <class T, class E>
	std::unique_ptr<SharedImage> evaluateIntoNewImage(const ExprBaseTpl<E>& expression, bool resetValueMapping = false,
	                                                  CpuFork fork = CpuFork::AboveEightSlices)
	{
		const E& e = expression.derived();
		ImageDescriptor d = e.imgDesc();
		d.pixelType = pixelTypeOf<T>();
		if (resetValueMapping)
		{
			d.shift = 0.0;
			d.scale = 1.0;
		}
		const std::string mismatch = e.shapeMismatch(d, d.channels);
		if (!mismatch.empty())
		{
			Log::write(Log::Error, internal::kCategory, internal::kShapeMismatch, mismatch);
			return nullptr;
		}
		// GL only where it can hold the images (the decline reasons include the texture limits): a GL
		// image is made only for an expression the GL evaluator takes.
		if (e.deviceStrategy() != DeviceStrategy::CpuOnly && GL::ContextManager::hasCurrent() &&
		    internal::glDeclineReason(e, d).empty())
		{
			auto image = std::make_unique<SharedImage>(
			    std::make_shared<GL::TextureRepresentation>(std::make_shared<GL::Image>(d)));
			Array<SharedImage, T, 0> output(image.get());
			if (output.assignGl(e))
				return image;
			// Declined after all (logged): the CPU writes a host image instead, once, without a second
			// GL attempt.
		}
		auto image = std::make_unique<SharedImage>(MemImage::create(d));
		Array<SharedImage, T, 0> output(image.get());
		if (internal::assignOnCpu(output, e, fork) == Assignment::Refused)
			return nullptr;
		return image;
	}
}
