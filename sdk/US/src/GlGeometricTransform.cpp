/*
 * Carries a frame geometry's transform into GL programs. The constructor snapshots the type code,
 * packed parameters, applied offset and pre-scan size. includeText supplies GLSL that declares
 * them as one uniform struct, with wrappers around the shared transform functions.
 * setIncludeArguments uploads the snapshot under the struct name a program chose.
 */
#include <velquari/US/GlGeometricTransform.h>

#include <velquari/GL/Program.h>
#include <velquari/US/FrameGeometry.h>
#include <velquari/US/FrameGeometryGlsl.h>

namespace Velquari
{
	namespace
	{
		// The uniforms sit in one struct so that a program sets them under a single name.
		const char* const kTransformUniforms = R"glsl(
struct FrameGeometryTransform
{
	int type;
	vec4 params;
	vec2 offset;
	vec2 prescanSize;
};
uniform FrameGeometryTransform transform;

vec2 transformNormalizedToMm(vec2 uv)
{
	return fgNormalizedToMm(transform.type, uv, transform.params) + transform.offset;
}

vec2 transformMmToNormalized(vec2 p)
{
	return fgMmToNormalized(transform.type, p - transform.offset, transform.params);
}

vec2 transformMmToPrescanPixel(vec2 p)
{
	return transformMmToNormalized(p) * transform.prescanSize - vec2(0.5);
}
)glsl";
	}

	// A snapshot: later changes to the geometry are not seen by this object.
	GlGeometricTransform::GlGeometricTransform(const FrameGeometry& geometry)
	    : m_type(int(geometry.type())),
	      m_offset(geometry.appliedOffset()),
	      m_prescanSize(geometry.imgDescPrescan().width, geometry.imgDescPrescan().height)
	{
		const auto p = geometry.packedParameters();
		m_params = {p[0], p[1], p[2], p[3]};
	}

	const std::string& GlGeometricTransform::includeText()
	{
		// Built once on first use; the shared transform text comes first because the wrappers call
		// fgNormalizedToMm and fgMmToNormalized.
		static const std::string text = frameGeometryTransformGlsl() + kTransformUniforms;
		return text;
	}

	bool GlGeometricTransform::setIncludeArguments(GL::Program& program, const std::string& name) const
	{
		// Each setter runs before its ||, so every field is set even after an earlier one
		// succeeds; the result is true if the program accepted any field.
		bool used = program.setArgument(name + ".type", m_type);
		used = program.setArgument(name + ".params", m_params) || used;
		used = program.setArgument(name + ".offset", m_offset) || used;
		used = program.setArgument(name + ".prescanSize", m_prescanSize) || used;
		return used;
	}
}
