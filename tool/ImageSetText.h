#pragma once

#include "DisplayImage.h"

#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdio>
#include <optional>
#include <string>

namespace Velquari::Tool
{
	/// "int16", "float"... for a pixel-type code; the number for unknown codes.
	std::string pixelTypeName(int pixelType);
	/// "int16, 1 channel, 128 x 1039 x 11, spacing 1 x 1 x 1 mm".
	std::string describe(const ImageDescriptor& descriptor);
	/// The same with the x spacing of a pre-scan image taken from its frame geometry when given
	/// ("spacing 0.15 x 0.0385 x 1 mm", or "spacing 0.5 degrees x ..." between fanned-out beams).
	std::string describe(const ImageDescriptor& descriptor, const std::optional<LateralSpacing>& lateral);
	/// Ids of the components, comma-separated ("none" for an empty list).
	std::string componentIds(const DataComponentList& components);
	/// Several lines: name, kind, modality, set properties, set components, then one line per
	/// image with its descriptor, components and mask, and where it lies in mm when a frame
	/// geometry places it (`placeImage`).
	std::string describe(const SharedImageSet& set);
	/// The same lines for the set of an open file, from its header alone (its samples are not read),
	/// written to `out` one image at a time: a file may hold millions.
	void describe(const ImageFileReader& file, std::FILE* out);
}
