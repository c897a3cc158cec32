/*
 * Builds a binary mask over a frame geometry's image grid. A voxel gets 255 when its centre, taken
 * to millimetres and then into normalised frame coordinates, lands inside [0, 1] on both axes, and
 * 0 otherwise. The mask keeps its own clone of the geometry and the texture-to-image matrix.
 * maskValue computes the mask on the CPU in double precision. glslFunction emits an equivalent
 * GLSL function that inlines the same sizes, spacing, offset and packed parameters as constants.
 */
#include <velquari/US/FanMask.h>

#include <velquari/US/FrameGeometryGlsl.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace Velquari
{
	namespace
	{
		/// `value` in single precision as an exact GLSL expression (infinities and NaN included).
		std::string floatConstant(double value)
		{
			// Narrowing to float first gives the exact single-precision value the shader will use,
			// and a hex bit pattern read back through uintBitsToFloat keeps it exact where decimal
			// printing could round; for example, 0.5 becomes uintBitsToFloat(0x3f000000u).
			const float f = float(value);
			std::uint32_t bits = 0;
			std::memcpy(&bits, &f, sizeof bits);
			return fmt::format("uintBitsToFloat(0x{:08x}u)", bits);
		}

		// Pixel centre -> image coordinates (mm, image centred on the origin) -> probe frame ->
		// normalised frame point, as `FanMask::maskValue` does in double precision.
		const char* const kFanMaskFunction = R"glsl(
float {name}(ivec3 position, vec4 values)
{{
	const ivec3 size = ivec3({width}, {height}, {slices});
	if (any(lessThan(position, ivec3(0))) || any(greaterThanEqual(position, size)))
		return 0.0;
	vec2 p = (vec2(position.xy) + vec2(0.5)) * vec2({spacingX}, {spacingY}) - vec2({halfWidth}, {halfHeight});
	vec2 uv = fgMmToNormalized({type}, p - vec2({offsetX}, {offsetY}),
	                           vec4({param0}, {param1}, {param2}, {param3}));
	return uv.x >= 0.0 && uv.x <= 1.0 && uv.y >= 0.0 && uv.y <= 1.0 ? 255.0 : 0.0;
}}
)glsl";
	}

	// Cloning means later changes to the caller's geometry leave the mask unchanged; the matrix
	// that takes texture coordinates to image millimetres is computed once here.
	FanMask::FanMask(const FrameGeometry& geometry)
	    : m_geometry(geometry.clone()), m_textureToImage(geometry.imgDesc().textureToImageMatrix())
	{
	}

	std::uint8_t FanMask::maskValue(int x, int y, int z, const void*) const
	{
		const ImageDescriptor& d = m_geometry->imgDesc();
		if (x < 0 || y < 0 || z < 0 || x >= d.width || y >= d.height || z >= d.slices)
			return 0;
		// Texture coordinates of the voxel centre: with a width of 100, x = 0 maps to 0.005 and x
		// = 99 to 0.995.
		const Eigen::Vector4d texCoord((x + 0.5) / d.width, (y + 0.5) / d.height, (z + 0.5) / d.slices, 1.0);
		const Eigen::Vector4d p = m_textureToImage * texCoord;
		const Eigen::Vector2d uv = m_geometry->transformPoint(p.head<2>(), FrameGeometry::MmToNormalized);
		// Written so that NaN (a point the transform cannot map back) counts as off the frame.
		return uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1 ? 255 : 0;
	}
}

namespace Velquari
{
	// The shared transform GLSL goes first so that fgMmToNormalized is defined before the emitted
	// function calls it; the template doubles its literal braces because fmt reads single braces
	// as fields.
	std::string FanMask::glslFunction(const std::string& name) const
	{
		const ImageDescriptor& d = m_geometry->imgDesc();
		// appliedOffset is zero unless the geometry is in the image coordinate system, which keeps
		// the shader in step with transformPoint on the CPU.
		const Eigen::Vector2d offset = m_geometry->appliedOffset();
		const auto params = m_geometry->packedParameters();
		using fmt::arg;
		return "\n" + frameGeometryTransformGlsl() +
		       fmt::format(kFanMaskFunction, arg("name", name), arg("width", d.width), arg("height", d.height),
		                   arg("slices", d.slices), arg("spacingX", floatConstant(d.spacing.x())),
		                   arg("spacingY", floatConstant(d.spacing.y())),
		                   arg("halfWidth", floatConstant(0.5 * d.width * d.spacing.x())),
		                   arg("halfHeight", floatConstant(0.5 * d.height * d.spacing.y())),
		                   arg("type", int(m_geometry->type())), arg("offsetX", floatConstant(offset.x())),
		                   arg("offsetY", floatConstant(offset.y())), arg("param0", floatConstant(params[0])),
		                   arg("param1", floatConstant(params[1])), arg("param2", floatConstant(params[2])),
		                   arg("param3", floatConstant(params[3])));
	}
}
