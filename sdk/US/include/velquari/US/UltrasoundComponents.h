#pragma once

namespace Velquari
{
	/// Registers the ultrasound data components of this library ("FrameGeometryMetadata",
	/// "UltrasoundMetadata") with `DataComponentFactory`, leaving ids that already have a creator
	/// as they are. Safe to call any number of times from any thread. The image-file reader calls
	/// it before its first read, so files always recreate these components.
	void registerUltrasoundComponents();
}

extern "C"
{
	/// The same, under a plain name that libraries below this one find at run time.
	void velquariRegisterUltrasoundComponents();
}
