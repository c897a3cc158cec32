/*
 * Builds the GLSL include for frame-geometry transforms by appending the uniform struct and
 * wrapper functions to the shared transform text, and sets those uniforms on a program.
 */
#include "processing/FrameGeometryGlTransform.h"

#include <velquari/US/FrameGeometryGlsl.h>

namespace Velquari::US
{
	namespace
	{
		// The uniforms sit in one struct so that a program sets them under a single name.
		const char* const kTransformUniforms = R"glsl(
struct FrameGeometryTransform
{
	int type;
	vec4 params;
};
uniform FrameGeometryTransform transform;

vec2 transformNormalizedToMm(vec2 uv)
{
	return fgNormalizedToMm(transform.type, uv, transform.params);
}

vec2 transformMmToNormalized(vec2 p)
{
	return fgMmToNormalized(transform.type, p, transform.params);
}
)glsl";
	}

	const std::string& frameGeometryGlTransform()
	{
		// The text is built on the first call through a static initialization, which is
		// thread-safe, so the returned reference stays valid for the program's life.
		static const std::string text = frameGeometryTransformGlsl() + kTransformUniforms;
		return text;
	}

	bool setFrameGeometryTransformArguments(GL::Program& program, const FrameGeometry& geometry)
	{
		const std::string name = kFrameGeometryTransformName;
		const auto p = geometry.packedParameters();
		// Both arguments are set before the check, so a failure on one does not skip the other.
		const bool typeSet = program.setArgument(name + ".type", int(geometry.type()));
		const bool paramsSet = program.setArgument(name + ".params", Eigen::Vector4d(p[0], p[1], p[2], p[3]));
		return typeSet && paramsSet;
	}
}
