#pragma once

#include "processing/gpu/BeamformingKernel.h"

#include <velquari/CUDA/Config.h>

namespace Velquari::US::GPU
{
#if VELQUARI_CUDA_CPU
	/// The CPU execution of `beamformingKernel`: the same output, bit for bit, as running the
	/// per-pixel body (BeamformingBody::beamformPixel) on every output element, organised for the
	/// CPU: eight pixels of a column in SIMD lanes, the events as the inner loop over such a tile
	/// (over four neighbouring tiles when compounding), and the per-pixel geometry (nearest element, receive aperture, receive delays) computed once
	/// per tile and shared by every event that sees the tile's pixels at the same positions with the
	/// same receive elements and speed of sound, also when the sampling map has a slice per event.
	/// Buffer strides and sample loads are chosen once per call. Runs on the OpenMP threads and
	/// returns when the output is written, with the samples stored at the int16 limits added to
	/// `saturatedSamples` (summed per thread, added once).
	///
	/// Only for arguments that `canBeamformOnCpu` accepts.
	template <class Sample>
	void beamformOnCpu(const BeamformingKernelArguments& arguments);

	/// Whether `beamformOnCpu` can run these arguments: every buffer in linear memory (surfaces go
	/// through the kernel's threads) and every sample of a trace within 2^31 bytes of its first.
	bool canBeamformOnCpu(const BeamformingKernelArguments& arguments);
#endif
}
