#pragma once

#include <utility>

namespace Velquari
{
	class FrameGeometry;
	class SharedImageSet;
	class UltrasoundMetadata;
}

namespace Velquari::US
{
	/// The ultrasound metadata and frame geometry of a set of ultrasound frames, each null when
	/// not found; (null, null) for no set. The metadata is the set's own component, else its first
	/// frame's. The geometry, looked up independently, is an `UltrasoundSweep`'s, else that of
	/// the set's own `FrameGeometryMetadata`, else that of its first frame.
	std::pair<const UltrasoundMetadata*, const FrameGeometry*> findSweepMetadata(const SharedImageSet* set);
}
