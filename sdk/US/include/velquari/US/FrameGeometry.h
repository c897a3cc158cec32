#pragma once

#include <velquari/Core/Configurable.h>
#include <velquari/Lib/ImageDescriptor.h>

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>

namespace Velquari
{
	/// The shape of an ultrasound frame in the probe's plane.
	///
	/// Coordinates: millimetres in the probe frame; x lateral (element index increasing with x),
	/// y depth (positive into the medium), origin at the centre (apex) of the transducer face.
	/// A normalised frame point (u, v) runs over [0, 1]^2: u from the left to the right edge of
	/// the frame, v from the top (the probe face) to the bottom (the frame depth).
	/// Opening angles are half-angles in degrees; steering angles are degrees.
	///
	/// Coordinate systems: in the image coordinate system (1) a probe-frame point p lies at
	/// p + `offset()`, so that a scan-converted image centred on the origin can hold the frame
	/// wherever the offset puts it; any other system is the probe frame itself (the offset is not
	/// applied). Positions taken or returned by `transformPoint` and `bounds` are in the
	/// geometry's own system.
	///
	/// The transforms of all geometries are defined once in FrameGeometryTransform.glsl, which is
	/// compiled as C++ here and included by the GL programs (`glGeometricTransform`);
	/// `packedParameters` gives the arguments those functions take.
	class GlGeometricTransform;

	class FrameGeometry : public Configurable
	{
	public:
		/// The image coordinate system; see the class comment.
		static constexpr int kImageCoordinateSystem = 1;
		/// The probe frame, without offset.
		static constexpr int kProbeCoordinateSystem = 0;

		enum class Type : int
		{
			Linear = 0,
			ConvexSteered = 1,
			Sector = 2,
			Convex = 3
		};

		enum TransformationMode : int
		{
			NormalizedToMm = 0,  ///< (u, v) in [0, 1]^2 -> probe-frame mm
			MmToNormalized = 1,  ///< probe-frame mm -> (u, v); points off the frame map outside [0, 1]
			PrescanPixelToMm = 2,  ///< pixel (x, y) of `imgDescPrescan` -> mm of its centre: u = (x + 0.5) / width, v = (y + 0.5) / height
			MmToPrescanPixel = 3   ///< inverse of the above
		};

		struct Bounds
		{
			Eigen::Vector2d min = Eigen::Vector2d::Zero();
			Eigen::Vector2d max = Eigen::Vector2d::Zero();
			double width() const { return max.x() - min.x(); }
			double height() const { return max.y() - min.y(); }
		};

		~FrameGeometry() override = default;

		virtual Type type() const = 0;
		virtual std::unique_ptr<FrameGeometry> clone() const = 0;

		/// Depth of the frame along its centre line (mm).
		virtual double depth() const = 0;
		virtual void setDepth(double depthMm) = 0;

		/// Axis-aligned bounding box of the frame (mm, in the geometry's coordinate system).
		virtual Bounds bounds() const = 0;

		/// Maps `point` as `mode` says, through the shared transforms. Modes 2 and 3 need a pre-scan
		/// descriptor of at least 1 x 1 pixel; otherwise, and for the inverse of a geometry of zero
		/// extent, the result is (NaN, NaN). Throws `std::invalid_argument` for an unknown mode.
		Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const;

		/// Same type, parameters and offset within `tolerance` (mm or degrees) and coordinate system; with
		/// `compareImageDescriptors` also the same image descriptors. Parameters that are both NaN
		/// (or the same infinity) match, so that every geometry is similar to itself.
		bool isSimilar(const FrameGeometry& other, bool compareImageDescriptors, double tolerance) const;

		/// 1: image coordinates (probe frame shifted by `offset`); other values: the probe frame.
		/// Stored and persisted.
		int coordinateSystem() const { return m_coordinateSystem; }
		void setCoordinateSystem(int system) { m_coordinateSystem = system; }
		/// Where the probe frame's origin lies in image coordinates (mm); persisted.
		const Eigen::Vector2d& offset() const { return m_offset; }
		void setOffset(const Eigen::Vector2d& offsetMm) { m_offset = offsetMm; }
		/// The offset the transforms apply: `offset()` in image coordinates, else 0.
		Eigen::Vector2d appliedOffset() const;

		/// A copy in coordinate system `system`, the frame unchanged: into image coordinates (1)
		/// the frame's bounding box is centred on the origin; into the probe frame (0) the offset
		/// is cleared. A geometry already in `system` is copied as it is. Throws
		/// std::invalid_argument for systems other than 0 and 1.
		std::unique_ptr<FrameGeometry> convertTo(int system) const;

		/// The transform for GL programs: the GLSL text to include as "transform" and the
		/// uniforms that describe this geometry (its parameters, offset and pre-scan size).
		std::unique_ptr<GlGeometricTransform> glGeometricTransform() const;

		/// Descriptor of the scan-converted image and of the pre-scan (beamformed) image.
		const ImageDescriptor& imgDesc() const { return m_imgDesc; }
		void setImgDesc(const ImageDescriptor& d) { m_imgDesc = d; }
		const ImageDescriptor& imgDescPrescan() const { return m_imgDescPrescan; }
		void setImgDescPrescan(const ImageDescriptor& d) { m_imgDescPrescan = d; }

		/// The geometry's parameters as the shared transform functions take them (mm, rad; the
		/// layout of each type is listed in FrameGeometryTransform.glsl).
		virtual std::array<double, 4> packedParameters() const = 0;

		/// "type" ("linear", "convexSteered", "sector", "convex"), "coordinateSystem", "offset", the
		/// geometry's own keys and the two image descriptors in the sub-blocks "imgDesc" and
		/// "imgDescPrescan" ("pixelType", "channels", "width", "height", "slices", "spacing").
		/// Missing keys leave their values unchanged; `configure` changes nothing (and logs a
		/// warning) when "type" names another type.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// A new geometry of the type named by "type" in `p`, configured from `p`; null when
		/// the type is missing or unknown (an unknown type is logged as a warning).
		static std::unique_ptr<FrameGeometry> create(const Properties* p);
		/// "linear", "convexSteered", "sector" or "convex"; "" for a value outside the enumeration.
		static const char* typeName(Type type);

	protected:
		FrameGeometry() = default;
		FrameGeometry(const FrameGeometry&) = default;
		FrameGeometry& operator=(const FrameGeometry&) = default;

		virtual void configureOwn(const Properties& p) = 0;
		virtual void configurationOwn(Properties& p) const = 0;
		/// The persisted parameters in their own units (mm, degrees), compared by `isSimilar`;
		/// unused entries are 0.
		virtual std::array<double, 4> ownParameters() const = 0;

	private:

		int m_coordinateSystem = 1;
		Eigen::Vector2d m_offset = Eigen::Vector2d::Zero();
		ImageDescriptor m_imgDesc;
		ImageDescriptor m_imgDescPrescan;
	};
}
