#include "processing/SaturatedSamples.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/CUDA/KernelBufferAccess.h>
#include <velquari/CUDA/Runtime.h>
#include <velquari/Lib/PixelType.h>

#include <limits>
#include <type_traits>

namespace Velquari::US
{
	namespace
	{
		/// Samples of `count` consecutive T at `samples` equal to `low` or `high`.
		template <class T>
		std::uint64_t countRow(const T* samples, std::size_t count, T low, T high)
		{
			std::uint64_t found = 0;
			for (std::size_t i = 0; i < count; ++i)
				found += samples[i] == low || samples[i] == high;
			return found;
		}

		/// Calls `count(T low, T high)` with the limits in the image's sample type; 0 for floating
		/// samples, which are not saturated.
		template <class F>
		std::uint64_t inSampleType(int pixelType, double low, double high, F&& count)
		{
			std::uint64_t found = 0;
			visitPixelType(pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				if constexpr (std::is_integral_v<T>)
					found = count(T(low), T(high));
			});
			return found;
		}

		std::uint64_t countInMem(const MemImage& image, double low, double high)
		{
			const ImageDescriptor& d = image.descriptor();
			const std::size_t samples = d.pixelCount() * std::size_t(d.channels);
			return inSampleType(d.pixelType, low, high, [&](auto lowT, auto highT) {
				using T = decltype(lowT);
				return countRow(static_cast<const T*>(image.data()), samples, lowT, highT);
			});
		}
	}

	std::uint64_t countSamplesAt(const SharedImage& image, double low, double high)
	{
		const std::shared_ptr<CUDA::DeviceBufferImage> device =
		    image.hasMem() ? nullptr : image.representation<CUDA::DeviceBufferImage>();
		if (!device)
			return countInMem(image.mem(), low, high);
#if VELQUARI_CUDA_CPU
		// Device memory is host memory: read the rows where the kernel wrote them.
		cudaDeviceSynchronize();
		const CUDA::KernelBuffer b = device->kernelBuffer();
		const ImageDescriptor& d = device->descriptor();
		return inSampleType(d.pixelType, low, high, [&](auto lowT, auto highT) {
			using T = decltype(lowT);
			std::uint64_t found = 0;
			for (int z = 0; z < b.dimZ; ++z)
				for (int y = 0; y < b.dimY; ++y)
				{
					const std::uint64_t row = b.devicePointer + std::uint64_t(CUDA::elementOffset(b, 0, y, z));
					found += countRow(reinterpret_cast<const T*>(static_cast<std::uintptr_t>(row)),
					                  std::size_t(b.dimX) * std::size_t(d.channels), lowT, highT);
				}
			return found;
		});
#else
		return countInMem(*device->convertToMem(), low, high);
#endif
	}

	std::uint64_t countSamplesAtTypeLimits(const SharedImage& image)
	{
		double low = 0, high = 0;
		bool integral = false;
		visitPixelType(image.descriptor().pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			if constexpr (std::is_integral_v<T>)
			{
				integral = true;
				low = double(std::numeric_limits<T>::min());
				high = double(std::numeric_limits<T>::max());
			}
		});
		return integral ? countSamplesAt(image, low, high) : 0;
	}

	bool SaturationWarning::reportFor(const std::string& setting)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_reported == setting)
			return false;
		m_reported = setting;
		return true;
	}
}
