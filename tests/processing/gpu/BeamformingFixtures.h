#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FrameGeometry.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Velquari::US::Testing
{
	/// Small acquisitions computed from frame parameters: 16 elements of 0.3 mm, 5 MHz, 20 MHz
	/// sampling, 20 mm deep. Focused: 8 beams, apertures of 8 elements; plane and diverging
	/// waves: 3 events over all 16 elements.
	FrameAcquisition focusedLinearAcquisition();
	/// 16 elements of 0.3 mm on an arc of 20 mm radius, 8 focused beams.
	FrameAcquisition focusedConvexAcquisition();
	FrameAcquisition planeWaveAcquisition();
	FrameAcquisition divergingWaveAcquisition();
	/// Four plane waves: event 1 differs from event 0 only in its speed of sound, event 2 in its
	/// receive elements (3 to 12, mapped in reverse), event 3 is like event 0 again.
	FrameAcquisition planeWavesOfDifferentSpeedOrAperture();
	/// 300 elements of 0.1 mm, 2 plane waves over 0.1 rad, 20 mm deep: an F-number below 1 at
	/// 24 mm gives receive apertures of up to 300 elements.
	FrameAcquisition wideArrayPlaneWaveAcquisition();

	/// Deterministic pseudo-random channel data [channels][samples][events] in `layout`:
	/// int16 in [-2000, 2000] or float in [-1, 1], 1 (RF) or 2 (IQ) channels, with the sizes
	/// the acquisition needs (channels: largest mapped channel + 1; samples: its sample count).
	std::unique_ptr<MemImage> randomChannelData(const FrameAcquisition& acquisition, int pixelType, int components,
	                                            const ChannelDataLayout& layout, std::uint32_t seed);

	/// A sampling-position map of width x height x slices float pairs (x, y in mm) on a grid over
	/// [x0, x1] x [y0, y1], shifted by 0.1 mm in x per slice; pixels (0, 0) and (width - 1, 1)
	/// are NaN in both channels, pixel (1, 0) in x only.
	std::unique_ptr<MemImage> samplingMap(int width, int height, int slices, double x0, double x1, double y0,
	                                      double y1);

	/// A linear frame geometry whose pre-scan descriptor is the given output.
	std::unique_ptr<FrameGeometry> outputGeometry(int pixelType, int channels, int width, int height, int slices);

	/// Every sample of the image as float, in memory order (pixel by pixel, channels interleaved).
	std::vector<float> samplesOf(const SharedImage& image);
}
