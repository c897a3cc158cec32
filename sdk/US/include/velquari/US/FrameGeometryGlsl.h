#pragma once

#include <string>

namespace Velquari
{
	/// The text of FrameGeometryTransform.glsl, embedded at build time: the same definitions the
	/// host layer's `FrameGeometry::transformPoint` runs, for inclusion in GL programs (no `#version`
	/// line). It defines `vec2 fgNormalizedToMm(int type, vec2 uv, vec4 params)` and
	/// `vec2 fgMmToNormalized(int type, vec2 p, vec4 params)`, `type` being `FrameGeometry::Type`
	/// and `params` `FrameGeometry::packedParameters()`; FG_REAL defaults to float.
	const std::string& frameGeometryTransformGlsl();
}
