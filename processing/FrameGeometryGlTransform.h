#pragma once

#include <velquari/GL/Program.h>
#include <velquari/US/FrameGeometry.h>

#include <string>

namespace Velquari::US
{
	/// Name under which GL programs include a frame geometry's transform, and under which its
	/// uniforms are set.
	inline constexpr const char* kFrameGeometryTransformName = "transform";

	/// The GLSL text a program includes as `#include "transform"`: the shared transform functions
	/// (`fgNormalizedToMm`, `fgMmToNormalized`), the uniforms `transform.type` (int, the
	/// `FrameGeometry::Type`) and `transform.params` (vec4, `FrameGeometry::packedParameters`: mm,
	/// rad), and `vec2 transformNormalizedToMm(vec2 uv)` / `vec2 transformMmToNormalized(vec2 p)`
	/// that apply the geometry those uniforms describe.
	const std::string& frameGeometryGlTransform();

	/// Sets the uniforms of the include on `program` for `geometry` (parameters rounded to float).
	/// Returns false when the program does not use them (the compiler removed them).
	bool setFrameGeometryTransformArguments(GL::Program& program, const FrameGeometry& geometry);
}
