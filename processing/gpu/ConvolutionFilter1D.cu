// The 1-D convolution module: `convolutionFilterKernel1D` for seven element types along three
// axes, its typed launchers, and the GPU::ConvolutionFilter1D object that holds the taps.
#include <velquari/CUDA/Device.h>

#include "processing/gpu/ConvolutionFilter1D.h"
#include "processing/gpu/ConvolutionFilter1DBody.h"
#include "processing/gpu/ConvolutionFilter1DCpuExecution.h"
#include "processing/gpu/ConvolutionFilter1DKernel.h"
#include "processing/gpu/LaunchConfiguration.h"

#include <velquari/CUDA/Launch.h>
#include <velquari/CUDA/ModuleRegistration.h>
#include <velquari/Core/Log.h>
#include <velquari/Lib/PixelType.h>

#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

namespace Velquari::US::GPU
{
	/// One thread per output element (x, y, z); the taps and the sum are `Tap` (float). Each thread
	/// adds the samples it stored at the ends of T's range to `saturated` (null: not counted).
	template <class T, class Tap, int Axis>
	__global__ void convolutionFilterKernel1D(CUDA::KernelBuffer input, CUDA::KernelBuffer output,
	                                          CUDA::KernelBuffer taps, unsigned long long* saturated)
	{
		static_assert(std::is_same_v<Tap, float>, "taps and sums are float");
		const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
		const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
		const int z = int(blockIdx.z * blockDim.z + threadIdx.z);
		if (x >= output.dimX || y >= output.dimY || z >= output.dimZ)
			return;
		addSaturated(saturated, ConvolutionFilter1DBody::filterElement<T, Axis>(input, output, taps, x, y, z));
	}

	namespace
	{
		/// Registered kernel names: one row per element type (in the order of `kernelRow`), one
		/// column per axis.
		constexpr const char* kKernelNames[7][3] = {
		    {"Velquari::US::GPU::convolutionFilterKernel1D<char, float, 0>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<char, float, 1>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<char, float, 2>"},
		    {"Velquari::US::GPU::convolutionFilterKernel1D<unsigned char, float, 0>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<unsigned char, float, 1>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<unsigned char, float, 2>"},
		    {"Velquari::US::GPU::convolutionFilterKernel1D<short, float, 0>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<short, float, 1>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<short, float, 2>"},
		    {"Velquari::US::GPU::convolutionFilterKernel1D<unsigned short, float, 0>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<unsigned short, float, 1>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<unsigned short, float, 2>"},
		    {"Velquari::US::GPU::convolutionFilterKernel1D<int, float, 0>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<int, float, 1>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<int, float, 2>"},
		    {"Velquari::US::GPU::convolutionFilterKernel1D<unsigned int, float, 0>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<unsigned int, float, 1>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<unsigned int, float, 2>"},
		    {"Velquari::US::GPU::convolutionFilterKernel1D<float, float, 0>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<float, float, 1>",
		     "Velquari::US::GPU::convolutionFilterKernel1D<float, float, 2>"}};

		std::vector<std::string> allKernelNames()
		{
			std::vector<std::string> names;
			for (const auto& row : kKernelNames)
				names.insert(names.end(), std::begin(row), std::end(row));
			return names;
		}

		const CUDA::ModuleRegistration registration{"1-D convolution", allKernelNames()};

		constexpr const char* kLogCategory = "";
		constexpr const char* kApplyFailed = "Failed to apply convolution filter 1D";
		constexpr const char* kOutputFailed = "Failed to create output image: {}";
		constexpr const char* kUploadFailed = "Failed to upload the image to filter: {}";

		template <class T>
		constexpr int kernelRow()
		{
			return std::is_same_v<T, std::int8_t>     ? 0
			       : std::is_same_v<T, std::uint8_t>  ? 1
			       : std::is_same_v<T, std::int16_t>  ? 2
			       : std::is_same_v<T, std::uint16_t> ? 3
			       : std::is_same_v<T, std::int32_t>  ? 4
			       : std::is_same_v<T, std::uint32_t> ? 5
			                                           : 6;
		}

		/// Whether the kernel can filter `output` from `input` with `taps` along `axis`.
		bool canApply(const ImageDescriptor& input, const ImageDescriptor& output, const ImageDescriptor& taps, int axis)
		{
			return axis >= 0 && axis < output.dimension() && input.dimensions() == output.dimensions() &&
			       input.pixelType == output.pixelType && taps.pixelType == PixelType::Float &&
			       // Every channel is filtered, so both must have the same; at least one tap.
			       input.channels == output.channels && taps.width >= 1 &&
			       hasConvolutionFilter1DKernel(input.pixelType);
		}
	}

	bool hasConvolutionFilter1DKernel(int pixelType)
	{
		bool has = false;
		visitPixelType(pixelType, [&](auto tag) {
			has = ConvolutionFilter1DBody::kHasKernel<typename decltype(tag)::type>;
		});
		return has;
	}

	template <class T>
	bool launchConvolutionFilter1D(const CUDA::DeviceBufferImage& input, const CUDA::DeviceBufferImage& output,
	                               const CUDA::DeviceBufferImage& taps, int axis, unsigned long long* saturated)
	{
		if (axis < 0 || axis > 2)
			return false;
		const CUDA::KernelBuffer in = input.kernelBuffer();
		const CUDA::KernelBuffer out = output.kernelBuffer();
		const CUDA::KernelBuffer tp = taps.kernelBuffer();
		// An error left by earlier work on this thread was reported where it arose; it must not
		// be taken for this launch's.
		cudaGetLastError();
		if (holdsNoElements({out.dimX, out.dimY, out.dimZ}))
			return true;
		const LaunchConfiguration c = computeLaunchConfiguration({out.dimX, out.dimY, out.dimZ});
		const dim3 grid(unsigned(c.grid.x()), unsigned(c.grid.y()), unsigned(c.grid.z()));
		const dim3 block(unsigned(c.block.x()), unsigned(c.block.y()), unsigned(c.block.z()));
#if VELQUARI_CUDA_CPU
		// The CPU device runs the kernel's CPU execution, which gives the same output with the
		// samples of a row in SIMD lanes, where it applies.
		if (canFilterOnCpu(in, out, tp, axis))
			CUDA::launchCpuExecution(grid, block, [&] { filterOnCpu<T>(in, out, tp, axis, saturated); });
		else
#endif
		    if (axis == 0)
			CUDA::launch<convolutionFilterKernel1D<T, float, 0>>(grid, block, in, out, tp, saturated);
		else if (axis == 1)
			CUDA::launch<convolutionFilterKernel1D<T, float, 1>>(grid, block, in, out, tp, saturated);
		else
			CUDA::launch<convolutionFilterKernel1D<T, float, 2>>(grid, block, in, out, tp, saturated);
		return !reportLaunchError(kKernelNames[kernelRow<T>()][axis], LastErrorQuery::Peek);
	}

	using DeviceImage = CUDA::DeviceBufferImage;
	template bool launchConvolutionFilter1D<std::int8_t>(const DeviceImage&, const DeviceImage&, const DeviceImage&, int,
	                                                     unsigned long long*);
	template bool launchConvolutionFilter1D<std::uint8_t>(const DeviceImage&, const DeviceImage&, const DeviceImage&, int,
	                                                      unsigned long long*);
	template bool launchConvolutionFilter1D<std::int16_t>(const DeviceImage&, const DeviceImage&, const DeviceImage&, int,
	                                                      unsigned long long*);
	template bool launchConvolutionFilter1D<std::uint16_t>(const DeviceImage&, const DeviceImage&, const DeviceImage&, int,
	                                                       unsigned long long*);
	template bool launchConvolutionFilter1D<std::int32_t>(const DeviceImage&, const DeviceImage&, const DeviceImage&, int,
	                                                      unsigned long long*);
	template bool launchConvolutionFilter1D<std::uint32_t>(const DeviceImage&, const DeviceImage&, const DeviceImage&, int,
	                                                       unsigned long long*);
	template bool launchConvolutionFilter1D<float>(const DeviceImage&, const DeviceImage&, const DeviceImage&, int,
	                                               unsigned long long*);

	struct ConvolutionFilter1D::ContextHolder
	{
		ContextHolder() { ensureCudaContext(); }
	};

	ConvolutionFilter1D::ConvolutionFilter1D(const MemImage& taps)
	    : m_context(std::make_unique<ContextHolder>()), m_taps(CUDA::DeviceBufferImage::convertFromMem(taps))
	{
	}

	ConvolutionFilter1D::~ConvolutionFilter1D() = default;

	bool ConvolutionFilter1D::apply(const CUDA::DeviceBufferImage& input, const CUDA::DeviceBufferImage& output,
	                                const CUDA::DeviceBufferImage& taps, int axis, SaturationCounter* saturation)
	{
		if (!canApply(input.descriptor(), output.descriptor(), taps.descriptor(), axis))
		{
			Log::write(Log::Error, kLogCategory, "{}", kApplyFailed);
			return false;
		}
		bool launched = false;
		visitPixelType(input.descriptor().pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			if constexpr (ConvolutionFilter1DBody::kHasKernel<T>)
				launched = launchConvolutionFilter1D<T>(input, output, taps, axis,
				                                        saturation ? saturation->device() : nullptr);
		});
		return launched;
	}

	std::shared_ptr<SharedImage> ConvolutionFilter1D::apply(const SharedImage& input, int axis,
	                                                        SaturationCounter* saturation) const
	{
		ensureCudaContext();
		std::shared_ptr<CUDA::DeviceBufferImage> device;
		try
		{
			device = CUDA::DeviceBufferImage::forReading(input);
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, kUploadFailed, e.what());
			return nullptr;
		}
		if (!device)
			return nullptr;

		std::shared_ptr<CUDA::DeviceBufferImage> output;
		try
		{
			output = std::make_shared<CUDA::DeviceBufferImage>(input.descriptor());
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, kOutputFailed, e.what());
			return nullptr;
		}

		// A failed launch leaves the output undefined: no result rather than a wrong one.
		if (!apply(*device, *output, *m_taps, axis, saturation))
			return nullptr;

		auto result = input.clone(true);
		result->assign(std::static_pointer_cast<ImageRepresentation>(output));
		return result;
	}
}
