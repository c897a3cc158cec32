// The channel remapping module: `mapChannelsAndTransposeKernel` for short, float, short2 and
// float2 samples, its typed launcher, and the GPU::MapChannelsAndTranspose object that uploads
// the channel table and launches it.
#include <velquari/CUDA/Device.h>

#include "processing/gpu/LaunchConfiguration.h"
#include "processing/gpu/MapChannelsAndTranspose.h"
#include "processing/gpu/MapChannelsAndTransposeBody.h"
#include "processing/gpu/MapChannelsAndTransposeTable.h"

#include <velquari/CUDA/Launch.h>
#include <velquari/CUDA/ModuleRegistration.h>
#include <velquari/Core/Log.h>
#include <velquari/Lib/PixelType.h>

#include <exception>

namespace Velquari::US::GPU
{
	/// One thread per output element (channel x, sample y, event z).
	template <class Sample>
	__global__ void mapChannelsAndTransposeKernel(CUDA::KernelBuffer input, CUDA::KernelBuffer output,
	                                              CUDA::KernelBuffer channelTable, int channelsAxis,
	                                              int fastTimeAxis, int slowTimeAxis)
	{
		const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
		const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
		const int z = int(blockIdx.z * blockDim.z + threadIdx.z);
		if (x >= output.dimX || y >= output.dimY || z >= output.dimZ)
			return;
		const MapChannelsAndTransposeArguments arguments{input,        output,       channelTable,
		                                                 channelsAxis, fastTimeAxis, slowTimeAxis};
		CUDA::writeElement<Sample>(output, x, y, z,
		                           MapChannelsAndTransposeBody::remappedSample<Sample>(arguments, x, y, z));
	}

	namespace
	{
		const CUDA::ModuleRegistration registration{"channel remapping",
		                                            {"Velquari::US::GPU::mapChannelsAndTransposeKernel<short>",
		                                             "Velquari::US::GPU::mapChannelsAndTransposeKernel<float>",
		                                             "Velquari::US::GPU::mapChannelsAndTransposeKernel<short2>",
		                                             "Velquari::US::GPU::mapChannelsAndTransposeKernel<float2>"}};

		constexpr const char* kLogCategory = "MapChannelsAndTranspose";
		constexpr const char* kUnsupportedPixelType = "Unsupported pixel type";
		constexpr const char* kUnsupportedChannels = "Only single or dual channel images are supported";
		constexpr const char* kLayoutNotPermutation =
		    "Cannot remap channels: the channel-data layout must put channels, fast time and slow time on three "
		    "different image axes.";
		constexpr const char* kCannotRemap = "Cannot remap channels: {}";

		template <class Sample>
		constexpr const char* kernelName();
		template <>
		constexpr const char* kernelName<short>() { return "Velquari::US::GPU::mapChannelsAndTransposeKernel<short>"; }
		template <>
		constexpr const char* kernelName<float>() { return "Velquari::US::GPU::mapChannelsAndTransposeKernel<float>"; }
		template <>
		constexpr const char* kernelName<short2>() { return "Velquari::US::GPU::mapChannelsAndTransposeKernel<short2>"; }
		template <>
		constexpr const char* kernelName<float2>() { return "Velquari::US::GPU::mapChannelsAndTransposeKernel<float2>"; }

		bool isPermutation(const ChannelDataLayout& layout)
		{
			const int c = layout.channelsAxisIndex();
			const int f = layout.fastTimeAxisIndex();
			const int s = layout.slowTimeAxisIndex();
			return c < 3 && f < 3 && s < 3 && c != f && c != s && f != s;
		}

		std::unique_ptr<SharedImage> refuse(const char* message)
		{
			Log::write(Log::Error, kLogCategory, "{}", message);
			return nullptr;
		}
	}

	template <class Sample>
	bool launchMapChannelsAndTransposeKernel(const MapChannelsAndTransposeArguments& a)
	{
		// An error left by earlier work on this thread was reported where it arose; it must not
		// be taken for this launch's.
		cudaGetLastError();
		if (holdsNoElements({a.output.dimX, a.output.dimY, a.output.dimZ}))
			return true;
		const LaunchConfiguration c = computeLaunchConfiguration({a.output.dimX, a.output.dimY, a.output.dimZ});
		const dim3 grid(unsigned(c.grid.x()), unsigned(c.grid.y()), unsigned(c.grid.z()));
		const dim3 block(unsigned(c.block.x()), unsigned(c.block.y()), unsigned(c.block.z()));
		CUDA::launch<mapChannelsAndTransposeKernel<Sample>>(grid, block, a.input, a.output, a.channelTable,
		                                                    a.channelsAxis, a.fastTimeAxis, a.slowTimeAxis);
		return !reportLaunchError(kernelName<Sample>(), LastErrorQuery::Get);
	}

	template bool launchMapChannelsAndTransposeKernel<short>(const MapChannelsAndTransposeArguments&);
	template bool launchMapChannelsAndTransposeKernel<float>(const MapChannelsAndTransposeArguments&);
	template bool launchMapChannelsAndTransposeKernel<short2>(const MapChannelsAndTransposeArguments&);
	template bool launchMapChannelsAndTransposeKernel<float2>(const MapChannelsAndTransposeArguments&);

	MapChannelsAndTranspose::MapChannelsAndTranspose(const FrameAcquisition& input, const FrameAcquisition& output)
	{
		ensureCudaContext();
		m_table = CUDA::DeviceBufferImage::convertFromMem(*makeChannelTable(input, output));
	}

	MapChannelsAndTranspose::~MapChannelsAndTranspose() = default;

	std::unique_ptr<SharedImage> MapChannelsAndTranspose::mapAndTranspose(const SharedImage& image,
	                                                                      ChannelDataLayout layout) const
	{
		ensureCudaContext();
		const ImageDescriptor& input = image.descriptor();
		if (input.pixelType != PixelType::Float && input.pixelType != PixelType::Int16)
			return refuse(kUnsupportedPixelType);
		if (input.channels >= 3)
			return refuse(kUnsupportedChannels);
		if (!isPermutation(layout))
			return refuse(kLayoutNotPermutation);

		try
		{
			const Eigen::Vector3i extents = input.dimensions();
			ImageDescriptor descriptor = input;
			descriptor.setDimensions({extents[layout.channelsAxisIndex()], extents[layout.fastTimeAxisIndex()],
			                          extents[layout.slowTimeAxisIndex()]});
			const auto output = std::make_shared<CUDA::DeviceBufferImage>(descriptor);
			const auto source = CUDA::DeviceBufferImage::forReading(image);
			const MapChannelsAndTransposeArguments arguments{source->kernelBuffer(),       output->kernelBuffer(),
			                                                 m_table->kernelBuffer(),      layout.channelsAxisIndex(),
			                                                 layout.fastTimeAxisIndex(), layout.slowTimeAxisIndex()};
			const bool int16 = input.pixelType == PixelType::Int16;
			bool launched;
			if (input.channels == 1)
				launched = int16 ? launchMapChannelsAndTransposeKernel<short>(arguments)
				                 : launchMapChannelsAndTransposeKernel<float>(arguments);
			else
				launched = int16 ? launchMapChannelsAndTransposeKernel<short2>(arguments)
				                 : launchMapChannelsAndTransposeKernel<float2>(arguments);
			// The launch's error was reported; the output's content would be undefined.
			if (!launched)
				return nullptr;
			return std::make_unique<SharedImage>(std::static_pointer_cast<ImageRepresentation>(output));
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, kCannotRemap, e.what());
			return nullptr;
		}
	}
}
