#pragma once

#include "processing/BeamformerType.h"
#include "processing/gpu/EventInfo.h"
#include "processing/gpu/Workmode.h"

#include <velquari/CUDA/KernelBuffer.h>
#include <velquari/CUDA/Runtime.h>

#include <cstdint>

namespace Velquari::US::GPU
{
	/// Everything `beamformingKernel` is launched with, in the order of its parameters. The typed
	/// launcher unpacks it into the kernel's argument list and the kernel packs it again for the
	/// per-pixel body, so the argument list is written out in one place only.
	struct BeamformingKernelArguments
	{
		/// [channels][fast time][slow time] on the image axes named below; Sample elements.
		CUDA::KernelBuffer channelData;
		/// Two floats per pixel: the pixel's position (x lateral, y depth) in mm; one slice, or one per event.
		CUDA::KernelBuffer samplingMap;
		/// The beamformed image; Sample elements.
		CUDA::KernelBuffer output;
		/// One record per event, in event order.
		const EventInfo* events = nullptr;
		/// Element centres in mm, one per transducer element.
		const float3* elementPositions = nullptr;
		std::int32_t numElements = 0;
		/// int32 (element, event): the channel element records in that event, -1 outside its aperture.
		CUDA::KernelBuffer channelMap;
		float fNumber = 1;
		float outputValueScaling = 1;
		float elementPitch = 0;  ///< mm
		BeamformerType beamformerType = BeamformerType::UnweightedDas;
		Workmode workmode = Workmode::CompoundEvents;
		/// Image axes (0 x, 1 y, 2 z) of channels, fast time and slow time; a permutation.
		std::int32_t channelsAxis = 0;
		std::int32_t fastTimeAxis = 1;
		std::int32_t slowTimeAxis = 2;
		/// The launch's count of int16 samples stored at +-32767 (SaturationCounter); null counts nothing.
		unsigned long long* saturatedSamples = nullptr;
	};

	/// Launches `beamformingKernel` for one sample type (short, float, short2 or float2) over the
	/// output's extents on the default stream, without waiting for it, and reports the launch's
	/// error; the kernel adds the samples it stores at the int16 limits to `saturatedSamples`. Returns false when the launch failed. The caller has validated the arguments.
	template <class Sample>
	bool launchBeamformingKernel(const BeamformingKernelArguments& arguments);
}
