#pragma once

#include "BModeFigure.h"

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/US/FrameGeometry.h>

#include <memory>
#include <optional>

namespace Velquari::Tool
{
	/// Slice 0 of `image` as one float channel for display: the magnitude of each pixel (|v| for
	/// one channel, the Euclidean norm of all channels, e.g. sqrt(I^2 + Q^2)), NaN where the image's
	/// mask marks the pixel invalid (so that masked int16 pixels, -32768, are not drawn as the
	/// brightest). Null for pixel types without typed access (half floats, unknown codes).
	std::unique_ptr<MemImage> displayMagnitude(const SharedImage& image);

	/// Whether any pixel of `image` (every slice) holds a value: one its mask does not mark invalid
	/// and, for floating-point samples, whose channels are not all NaN. True for pixel types
	/// without typed access (half floats, unknown codes), which it cannot judge.
	bool hasValidPixel(const SharedImage& image);

	/// Slice 0 of a B-mode image of `set` as it is drawn, or nothing when `image` is none: one
	/// channel of 8-bit grey levels (shown as they are; `dynamicRange` dB, NaN when unknown) or,
	/// when `dynamicRange` is known, of float decibels in [-dynamicRange, 0] (NaN masked). Masked
	/// pixels are black. The extent in mm comes from the image's frame geometry (its own component,
	/// else the set's): a scan-converted image is centred on the geometry's offset, a linear
	/// pre-scan image spans its frame; without a usable geometry the image is centred laterally
	/// and starts at depth 0, scaled by its pixel spacing.
	std::optional<BModeImage> bmodeImage(const SharedImage& image, const SharedImageSet& set, double dynamicRange);

	/// Where an image lies in the probe frame: the lateral positions of its left and right edges
	/// and the depths of its top and bottom edges (mm; pixel edges, not centres).
	struct ImageExtent
	{
		double left = 0;
		double right = 0;
		double top = 0;
		double bottom = 0;
	};
	/// The extent of an image of descriptor `d` that `geometry` places: a scan-converted image (the
	/// geometry's `imgDesc` size, its pixel spacing) centred on the image coordinates' origin, the
	/// probe frame's origin at the geometry's offset; a linear pre-scan image (`imgDescPrescan`
	/// size) spanning its frame. Nothing for other images and without a geometry.
	std::optional<ImageExtent> placeByGeometry(const ImageDescriptor& d, const FrameGeometry* geometry);
	/// `placeByGeometry` with the image's frame geometry (among its own components, else the set's).
	std::optional<ImageExtent> placeImage(const ImageDescriptor& descriptor, const DataComponentList& imageComponents,
	                                      const DataComponentList& setComponents);

	/// The distance between neighbouring columns of a pre-scan image, from the frame geometry whose
	/// pre-scan image it is (the image's own, else the set's): mm between the scan lines of a linear
	/// frame, degrees between the beams of a frame whose beams fan out. The image descriptor's own x
	/// spacing says neither (the beamformer leaves it 1).
	struct LateralSpacing
	{
		double value = 0;
		bool degrees = false;
	};
	/// Nothing for an image that is no pre-scan image of its geometry, or of fewer than 2 x 2 pixels.
	std::optional<LateralSpacing> prescanLateralSpacing(const ImageDescriptor& d, const DataComponentList& imageComponents,
	                                                    const DataComponentList& setComponents);
}
