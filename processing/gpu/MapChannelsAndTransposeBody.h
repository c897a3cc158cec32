#pragma once

/// The per-element work of `mapChannelsAndTransposeKernel`, as plain `__host__ __device__`
/// functions that the tests run on the CPU, and the kernel's typed launcher.

#include <velquari/CUDA/Device.h>
#include <velquari/CUDA/KernelBuffer.h>
#include <velquari/CUDA/KernelBufferAccess.h>

#include <cstdint>

namespace Velquari::US::GPU
{
	/// Everything `mapChannelsAndTransposeKernel` is launched with, in the order of its parameters.
	struct MapChannelsAndTransposeArguments
	{
		/// [channels][fast time][slow time] on the image axes named below; Sample elements.
		CUDA::KernelBuffer input;
		/// [channels][fast time][slow time] on x, y, z; Sample elements.
		CUDA::KernelBuffer output;
		/// int32 (output channel, event): the input channel to read, negative for none.
		CUDA::KernelBuffer channelTable;
		/// Image axes (0 x, 1 y, 2 z) of the input's channels, fast time and slow time; a
		/// permutation, checked on the host.
		std::int32_t channelsAxis = 0;
		std::int32_t fastTimeAxis = 1;
		std::int32_t slowTimeAxis = 2;
	};

	namespace MapChannelsAndTransposeBody
	{
		/// The input channel of output channel `channel` in event `event`; -1 outside the table.
		__host__ __device__ __forceinline__ int sourceChannel(const CUDA::KernelBuffer& table, int channel, int event)
		{
			if (channel >= table.dimX || event >= table.dimY)
				return -1;
			return CUDA::readElement<std::int32_t>(table, channel, event, 0);
		}

		/// Output element (channel, sample, event): the input element that the table names, or
		/// zero when it names none or a place outside the input. Coordinates are not negative.
		template <class Sample>
		__host__ __device__ __forceinline__ Sample remappedSample(const MapChannelsAndTransposeArguments& a, int channel,
		                                                          int sample, int event)
		{
			const int source = sourceChannel(a.channelTable, channel, event);
			if (source < 0)
				return Sample{};
			int at[3];
			at[a.channelsAxis] = source;
			at[a.fastTimeAxis] = sample;
			at[a.slowTimeAxis] = event;
			if (at[0] >= a.input.dimX || at[1] >= a.input.dimY || at[2] >= a.input.dimZ)
				return Sample{};
			return CUDA::readElement<Sample>(a.input, at[0], at[1], at[2]);
		}
	}

	/// Launches `mapChannelsAndTransposeKernel` for one sample type (short, float, short2 or
	/// float2) over the output's extents on the default stream, without waiting for it, and
	/// reports the launch's error. Returns false when the launch failed. The caller has validated
	/// the arguments.
	template <class Sample>
	bool launchMapChannelsAndTransposeKernel(const MapChannelsAndTransposeArguments& arguments);
}
