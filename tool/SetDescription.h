#pragma once

#include <velquari/Lib/SharedImageSet.h>

namespace Velquari::Tool
{
	/// Gives `target` the description of `source` (kind, modality, name, selection, set
	/// components, properties), without images.
	void copyDescription(SharedImageSet& target, const SharedImageSet& source);
	/// Appends frame `index` of `source` to `target` with its time stamp; the image is shared, not
	/// copied.
	void addFrame(SharedImageSet& target, const SharedImageSet& source, int index);
}
