#pragma once

namespace Velquari::GL::detail
{
	/// The GLSL name of a uniform type ("vec3", "dmat4", ...); "a sampler" or "an image" for
	/// opaque types, "an unknown type" otherwise.
	const char* glslTypeName(unsigned int type);
	/// image1D ... uimage2DMSArray.
	bool isImageType(unsigned int type);
	/// Samplers, images and atomic counters: set with an int (their unit or binding).
	bool isOpaqueType(unsigned int type);
}
