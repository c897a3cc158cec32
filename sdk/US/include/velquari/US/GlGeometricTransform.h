#pragma once

#include <Eigen/Core>

#include <string>

namespace Velquari
{
	class FrameGeometry;
	namespace GL
	{
		class Program;
	}

	/// A frame geometry's transform for GL programs (`FrameGeometry::glGeometricTransform`).
	///
	/// A program includes `includeText()` as `#include "transform"`; the text holds the shared
	/// transform functions of FrameGeometryTransform.glsl, the uniform struct `transform` and
	///   vec2 transformNormalizedToMm(vec2 uv)     normalised frame point -> mm (geometry's system)
	///   vec2 transformMmToNormalized(vec2 p)      mm -> normalised frame point (outside [0, 1]^2
	///                                             off the frame)
	///   vec2 transformMmToPrescanPixel(vec2 p)    mm -> pixel (x, y) of the pre-scan image, whose
	///                                             pixels tile the frame (centres at integers,
	///                                             u = (x + 0.5) / width)
	/// in single precision. `setIncludeArguments` sets the uniforms for the geometry it was made
	/// from: its type, packed parameters (mm, rad), applied offset (mm) and pre-scan size (pixels).
	class GlGeometricTransform
	{
	public:
		/// A snapshot of `geometry`; later changes of the geometry do not reach it.
		explicit GlGeometricTransform(const FrameGeometry& geometry);

		/// The same text for every geometry.
		static const std::string& includeText();

		/// Sets the uniforms of the include on `program` under `name` (the include's struct is
		/// named "transform"). Returns false when the program uses none of them.
		bool setIncludeArguments(GL::Program& program, const std::string& name) const;

	private:
		int m_type = 0;
		Eigen::Vector4d m_params = Eigen::Vector4d::Zero();
		Eigen::Vector2d m_offset = Eigen::Vector2d::Zero();
		Eigen::Vector2d m_prescanSize = Eigen::Vector2d::Zero();
	};
}
