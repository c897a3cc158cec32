// The beamforming module: `beamformingKernel` for short, float, short2 and float2 samples, its
// typed launcher, and the GPU::Beamforming object that uploads an acquisition and launches it.
#include <velquari/CUDA/Device.h>

#include "processing/gpu/Beamforming.h"
#include "processing/gpu/BeamformingBody.h"
#include "processing/gpu/BeamformingChecks.h"
#include "processing/gpu/BeamformingCpuExecution.h"
#include "processing/gpu/BeamformingKernel.h"
#include "processing/gpu/LaunchConfiguration.h"

#include <velquari/CUDA/Launch.h>
#include <velquari/CUDA/ModuleRegistration.h>
#include <velquari/CUDA/Utils.h>
#include <velquari/Core/Log.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/PixelType.h>

#include <thrust/device_vector.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

namespace Velquari::US::GPU
{
	/// One thread per output element (x, y, z); each adds the samples it stored at the int16
	/// limits to `saturatedSamples` (null: not counted).
	template <class Sample>
	__global__ void beamformingKernel(CUDA::KernelBuffer channelData, CUDA::KernelBuffer samplingMap,
	                                  CUDA::KernelBuffer output, const EventInfo* events,
	                                  const float3* elementPositions, int numElements,
	                                  CUDA::KernelBuffer channelMap, float fNumber, float outputValueScaling,
	                                  float elementPitch, BeamformerType beamformerType, Workmode workmode,
	                                  int channelsAxis, int fastTimeAxis, int slowTimeAxis,
	                                  unsigned long long* saturatedSamples)
	{
		const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
		const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
		const int z = int(blockIdx.z * blockDim.z + threadIdx.z);
		if (x >= output.dimX || y >= output.dimY || z >= output.dimZ)
			return;
		const BeamformingKernelArguments arguments{channelData, samplingMap, output, events,
		                                           elementPositions, numElements, channelMap, fNumber,
		                                           outputValueScaling, elementPitch, beamformerType, workmode,
		                                           channelsAxis, fastTimeAxis, slowTimeAxis, saturatedSamples};
		addSaturated(saturatedSamples, BeamformingBody::beamformPixel<Sample>(arguments, x, y, z));
	}

	namespace
	{
		const CUDA::ModuleRegistration registration{"beamforming",
		                                            {"Velquari::US::GPU::beamformingKernel<short>",
		                                             "Velquari::US::GPU::beamformingKernel<float>",
		                                             "Velquari::US::GPU::beamformingKernel<short2>",
		                                             "Velquari::US::GPU::beamformingKernel<float2>", "thrust::EmptyKernel",
		                                             "thrust::uninitialized_fill<Velquari::US::GPU::EventInfo>",
		                                             "thrust::uninitialized_fill<float3>"}};

		constexpr const char* kLogCategory = "";
		constexpr const char* kCannotBeamform = "Cannot beamform: {}";

		template <class Sample>
		constexpr const char* kernelName();
		template <>
		constexpr const char* kernelName<short>() { return "Velquari::US::GPU::beamformingKernel<short>"; }
		template <>
		constexpr const char* kernelName<float>() { return "Velquari::US::GPU::beamformingKernel<float>"; }
		template <>
		constexpr const char* kernelName<short2>() { return "Velquari::US::GPU::beamformingKernel<short2>"; }
		template <>
		constexpr const char* kernelName<float2>() { return "Velquari::US::GPU::beamformingKernel<float2>"; }

		EventInfo toEventInfo(const PulseEchoEvent& event)
		{
			const auto point = [](const Eigen::Vector3d& p) { return make_float3(float(p.x()), float(p.y()), float(p.z())); };
			const PulseEchoEvent::Transmit& tx = event.transmit;
			const PulseEchoEvent::Receive& rx = event.receive;
			return EventInfo{float(tx.speedOfSound),
			                 float(tx.pulseFrequency),
			                 std::int32_t(tx.eventType),
			                 point(tx.timeZeroPoint),
			                 point(tx.waveFiducial),
			                 point(tx.waveStart),
			                 rx.apertureFirst,
			                 rx.apertureLast,
			                 float(rx.samplingFrequency),
			                 float(rx.startTime)};
		}

		/// int32 (element, event): the channel of element j in event i, -1 outside its receive
		/// aperture (and where its mapping has no entry).
		std::unique_ptr<MemImage> channelMapImage(const FrameAcquisition& acquisition, int numElements)
		{
			const auto& events = acquisition.events();
			auto image = MemImage::create(ImageDescriptor(PixelType::Int32, numElements, int(events.size()), 1, 1));
			auto& map = static_cast<TypedImage<std::int32_t>&>(*image);
			for (int i = 0; i < int(events.size()); ++i)
			{
				const PulseEchoEvent::Receive& rx = events[std::size_t(i)].receive;
				for (int j = 0; j < numElements; ++j)
				{
					const long long k = (long long)j - rx.apertureFirst;
					const bool mapped = j >= rx.apertureFirst && j <= rx.apertureLast &&
					                    k < (long long)rx.elementToChannelMapping.size();
					map.at(j, i) = mapped ? rx.elementToChannelMapping[std::size_t(k)] : -1;
				}
			}
			return image;
		}

		template <class T>
		T* rawPointer(thrust::device_vector<T>& v)
		{
			return thrust::raw_pointer_cast(v.data());
		}
	}

	template <class Sample>
	bool launchBeamformingKernel(const BeamformingKernelArguments& a)
	{
		// An error left by earlier work on this thread was reported where it arose; it must not
		// be taken for this launch's.
		cudaGetLastError();
		if (holdsNoElements({a.output.dimX, a.output.dimY, a.output.dimZ}))
			return true;
		const LaunchConfiguration c = computeLaunchConfiguration({a.output.dimX, a.output.dimY, a.output.dimZ});
		const dim3 grid(unsigned(c.grid.x()), unsigned(c.grid.y()), unsigned(c.grid.z()));
		const dim3 block(unsigned(c.block.x()), unsigned(c.block.y()), unsigned(c.block.z()));
#if VELQUARI_CUDA_CPU
		// The CPU device runs the kernel's CPU execution, which gives the same output organised for
		// SIMD lanes, where the buffers allow it.
		if (canBeamformOnCpu(a))
			CUDA::launchCpuExecution(grid, block, [&] { beamformOnCpu<Sample>(a); });
		else
#endif
			CUDA::launch<beamformingKernel<Sample>>(grid, block, a.channelData, a.samplingMap, a.output, a.events,
			                                        a.elementPositions, a.numElements, a.channelMap, a.fNumber,
			                                        a.outputValueScaling, a.elementPitch, a.beamformerType, a.workmode,
			                                        a.channelsAxis, a.fastTimeAxis, a.slowTimeAxis, a.saturatedSamples);
		return !reportLaunchError(kernelName<Sample>(), LastErrorQuery::Peek);
	}

	template bool launchBeamformingKernel<short>(const BeamformingKernelArguments&);
	template bool launchBeamformingKernel<float>(const BeamformingKernelArguments&);
	template bool launchBeamformingKernel<short2>(const BeamformingKernelArguments&);
	template bool launchBeamformingKernel<float2>(const BeamformingKernelArguments&);

	struct Beamforming::DeviceArrays
	{
		thrust::device_vector<EventInfo> events;
		thrust::device_vector<float3> elementPositions;
	};

	Beamforming::Beamforming(const FrameAcquisition& acquisition) : m_device(std::make_unique<DeviceArrays>())
	{
		ensureCudaContext();
		m_elementPitch = float(acquisition.transducer().pitch());
		const auto& events = acquisition.events();
		m_numEvents = int(events.size());

		std::vector<EventInfo> records;
		records.reserve(events.size());
		for (const PulseEchoEvent& event : events)
			records.push_back(toEventInfo(event));
		m_device->events.resize(records.size());
		CUDA::Utils::printError(cudaMemcpy(rawPointer(m_device->events), records.data(),
		                                   records.size() * sizeof(EventInfo), cudaMemcpyDefault),
		                        __FILE__, __LINE__);

		std::vector<float3> positions;
		for (const Eigen::Vector3d& p : acquisition.transducer().elementPositions())
			positions.push_back(make_float3(float(p.x()), float(p.y()), float(p.z())));
		m_numElements = int(positions.size());
		m_device->elementPositions.resize(positions.size());
		CUDA::Utils::printError(cudaMemcpy(rawPointer(m_device->elementPositions), positions.data(),
		                                   positions.size() * sizeof(float3), cudaMemcpyDefault),
		                        __FILE__, __LINE__);

		m_focused = m_numEvents >= 2 && events[0].transmit.eventType == EventType::Focused &&
		            events[1].transmit.eventType == EventType::Focused;

		m_channelMap = CUDA::DeviceBufferImage::convertFromMem(*channelMapImage(acquisition, m_numElements));
		CUDA::Utils::printError(cudaPeekAtLastError(), __FILE__, __LINE__);

		AcquisitionReach reach = inspectAcquisition(acquisition);
		m_acquisitionProblem = std::move(reach.problem);
		m_channelsNeeded = reach.channelsNeeded;
	}

	Beamforming::~Beamforming() = default;

	Workmode Beamforming::workmode(bool coherentCompounding) const
	{
		if (m_focused)
			return Workmode::EventPerColumn;
		return coherentCompounding ? Workmode::CompoundEvents : Workmode::EventPerSlice;
	}

	std::shared_ptr<SharedImage> Beamforming::beamform(const SharedImage& channelData, const ChannelDataLayout& layout,
	                                                   const FrameGeometry& outputGeometry,
	                                                   const SharedImage& samplingMap, double fNumber,
	                                                   double outputValueScaling, BeamformerType beamformerType,
	                                                   bool coherentCompounding, SaturationCounter* saturation) const
	{
		const ImageDescriptor input = channelData.descriptor();
		if (!isSupportedBeamformingInput(input))
		{
			Log::write(Log::Error, kLogCategory, "{}", kUnsupportedBeamformingInput);
			return nullptr;
		}
		ensureCudaContext();

		const ImageDescriptor& outputDescriptor = outputGeometry.imgDescPrescan();
		const Workmode mode = workmode(coherentCompounding);
		std::string problem = m_acquisitionProblem;
		if (problem.empty())
			problem = checkBeamformingShapes(BeamformingShapes{input, layout, outputDescriptor, samplingMap.descriptor(),
			                                                   mode, m_numEvents, m_channelsNeeded});
		if (!problem.empty())
		{
			Log::write(Log::Error, kLogCategory, "{}", problem);
			return nullptr;
		}

		try
		{
			const auto output = std::make_shared<CUDA::DeviceBufferImage>(outputDescriptor);
			const auto channels = CUDA::DeviceBufferImage::forReading(channelData);
			const auto map = CUDA::DeviceBufferImage::forReading(samplingMap);
			const BeamformingKernelArguments arguments{channels->kernelBuffer(),
			                                           map->kernelBuffer(),
			                                           output->kernelBuffer(),
			                                           rawPointer(m_device->events),
			                                           rawPointer(m_device->elementPositions),
			                                           m_numElements,
			                                           m_channelMap->kernelBuffer(),
			                                           float(fNumber),
			                                           float(outputValueScaling),
			                                           m_elementPitch,
			                                           beamformerType,
			                                           mode,
			                                           layout.channelsAxisIndex(),
			                                           layout.fastTimeAxisIndex(),
			                                           layout.slowTimeAxisIndex(),
			                                           saturation ? saturation->device() : nullptr};
			const bool int16 = input.pixelType == PixelType::Int16;
			bool launched;
			if (input.channels == 1)
				launched = int16 ? launchBeamformingKernel<short>(arguments) : launchBeamformingKernel<float>(arguments);
			else
				launched = int16 ? launchBeamformingKernel<short2>(arguments) : launchBeamformingKernel<float2>(arguments);
			// The launch's error was reported; its output would be undefined.
			if (!launched)
				return nullptr;

			auto result = channelData.clone(true);
			result->assign(std::static_pointer_cast<ImageRepresentation>(output));
			result->setMask(std::make_shared<IntensityMask>(
			    outputDescriptor.pixelType, int16 ? -32768.0 : std::numeric_limits<double>::quiet_NaN()));
			return result;
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, kCannotBeamform, e.what());
			return nullptr;
		}
	}
}
