/*
 * Implements the part of an ultrasound frame geometry that all types share. It maps points between
 * normalised frame coordinates (u across the beams, v from the top edge at 0 to the bottom at 1),
 * millimetres and pre-scan pixels. Each subclass supplies a type code and four packed parameters
 * to the shared fgNormalizedToMm and fgMmToNormalized functions. The offset applies only in the
 * image coordinate system. configure and configuration handle the common fields, then the
 * subclass's own fields, then the two image descriptors, and create builds the right subclass from
 * the stored type name.
 */
#include <velquari/US/FrameGeometry.h>

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>
#include <velquari/US/GlGeometricTransform.h>
#include <velquari/US/detail/FrameGeometryTransform.h>

#include "FrameGeometryDetail.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Velquari
{
	namespace
	{
		constexpr const char* kCategory = "FrameGeometry";
		constexpr const char* kUnknownTypeMessage = "Unknown frame geometry type \"{}\"";
		constexpr const char* kWrongTypeMessage = "Cannot configure a {} frame geometry from properties of type \"{}\"";
		constexpr const char* kUnknownModeMessage = "FrameGeometry::transformPoint: unknown transformation mode {}";
		constexpr const char* kUnknownSystemMessage =
		    "FrameGeometry::convertTo: unknown coordinate system {} (0: probe frame, 1: image coordinates)";

		// Returned when a point has no counterpart, such as a pre-scan mapping without a pre-scan
		// size.
		const Eigen::Vector2d kNaN = Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());

		Eigen::Vector2d toEigen(detail::glsl::vec2 v) { return {v.x, v.y}; }
		detail::glsl::vec2 toGlsl(const Eigen::Vector2d& v) { return {v.x(), v.y()}; }

		// A missing block leaves the descriptor as it was; the keys match those writeDescriptor
		// writes.
		void readDescriptor(const Properties* block, ImageDescriptor& d)
		{
			if (!block)
				return;
			block->param("pixelType", d.pixelType);
			block->param("channels", d.channels);
			block->param("width", d.width);
			block->param("height", d.height);
			block->param("slices", d.slices);
			block->param("spacing", d.spacing);
		}

		void writeDescriptor(Properties& block, const ImageDescriptor& d)
		{
			block.setParam("pixelType", d.pixelType);
			block.setParam("channels", d.channels);
			block.setParam("width", d.width);
			block.setParam("height", d.height);
			block.setParam("slices", d.slices);
			block.setParam("spacing", d.spacing);
		}
	}

	Eigen::Vector2d FrameGeometry::transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const
	{
		const int typeCode = int(type());
		// The four packed doubles, with angles in radians, mean different things for each type
		// code; only the shared transform interprets them.
		const detail::glsl::vec4 params(packedParameters());
		// Pre-scan pixels tile the frame: pixel x covers [x, x + 1) / width of it, and its sample
		// sits at the centre, u = (x + 0.5) / width, as beamforming samples it.
		const double columns = m_imgDescPrescan.width;
		const double rows = m_imgDescPrescan.height;
		// Without a pre-scan size the pixel scale is undefined, so both pre-scan modes return NaN
		// instead of dividing by zero.
		const bool prescanUsable = columns >= 1 && rows >= 1;

		const Eigen::Vector2d offset = appliedOffset();
		Eigen::Vector2d result;
		switch (mode)
		{
			case NormalizedToMm:
				// The offset is added after the forward transform and subtracted before the
				// inverse, so the two directions remain inverses of each other.
				return toEigen(detail::glsl::fgNormalizedToMm(typeCode, toGlsl(point), params)) + offset;
			case MmToNormalized:
				result = toEigen(detail::glsl::fgMmToNormalized(typeCode, toGlsl(point - offset), params));
				break;
			case PrescanPixelToMm:
				if (!prescanUsable)
					return kNaN;
				// Pixel centre to normalised coordinates: with 128 columns, x = 0 gives u = 0.5 /
				// 128 ≈ 0.0039.
				return toEigen(detail::glsl::fgNormalizedToMm(
				           typeCode, {(point.x() + 0.5) / columns, (point.y() + 0.5) / rows}, params)) +
				       offset;
			case MmToPrescanPixel:
				if (!prescanUsable)
					return kNaN;
				result = toEigen(detail::glsl::fgMmToNormalized(typeCode, toGlsl(point - offset), params));
				// Inverse of the centre rule: u ≈ 0.0039 with 128 columns gives back x = 0.
				result = {result.x() * columns - 0.5, result.y() * rows - 0.5};
				break;
			default:
				throw std::invalid_argument(fmt::format(kUnknownModeMessage, int(mode)));
		}
		// A geometry of zero extent divides by zero: no position maps back.
		return result.allFinite() || !point.allFinite() ? result : kNaN;
	}

	// Compares the type, the coordinate system, the four own parameters in their stored units and
	// the stored offset within the tolerance; image descriptors are compared exactly, and only on
	// request.
	bool FrameGeometry::isSimilar(const FrameGeometry& other, bool compareImageDescriptors, double tolerance) const
	{
		if (type() != other.type() || m_coordinateSystem != other.m_coordinateSystem)
			return false;
		const auto mine = ownParameters();
		const auto theirs = other.ownParameters();
		for (std::size_t i = 0; i < mine.size(); ++i)
			if (!detail::withinTolerance(mine[i], theirs[i], tolerance))
				return false;
		for (int i = 0; i < 2; ++i)
			if (!detail::withinTolerance(m_offset[i], other.m_offset[i], tolerance))
				return false;
		return !compareImageDescriptors ||
		       (m_imgDesc == other.m_imgDesc && m_imgDescPrescan == other.m_imgDescPrescan);
	}

	// A type key naming a different geometry type stops with a warning before any field changes;
	// own fields are read after the common ones and before the descriptors.
	void FrameGeometry::configure(const Properties* p)
	{
		if (!p)
			return;
		std::string stored;
		if (p->param("type", stored) && stored != typeName(type()))
		{
			Log::write(Log::Warning, kCategory, kWrongTypeMessage, typeName(type()), stored);
			return;
		}
		p->param("coordinateSystem", m_coordinateSystem);
		p->param("offset", m_offset);
		configureOwn(*p);
		readDescriptor(p->subProperties("imgDesc"), m_imgDesc);
		readDescriptor(p->subProperties("imgDescPrescan"), m_imgDescPrescan);
	}

	void FrameGeometry::configuration(Properties* p) const
	{
		if (!p)
			return;
		// The type name is written so that create can pick the right subclass when the block is
		// read back.
		p->setParam("type", std::string(typeName(type())));
		p->setParam("coordinateSystem", m_coordinateSystem);
		p->setParam("offset", m_offset);
		configurationOwn(*p);
		writeDescriptor(*p->subProperties("imgDesc", true), m_imgDesc);
		writeDescriptor(*p->subProperties("imgDescPrescan", true), m_imgDescPrescan);
	}

	Eigen::Vector2d FrameGeometry::appliedOffset() const
	{
		// In the probe coordinate system the stored offset is kept but left out of the transforms.
		return m_coordinateSystem == kImageCoordinateSystem ? m_offset : Eigen::Vector2d::Zero();
	}

	std::unique_ptr<FrameGeometry> FrameGeometry::convertTo(int system) const
	{
		if (system != kImageCoordinateSystem && system != kProbeCoordinateSystem)
			throw std::invalid_argument(fmt::format(kUnknownSystemMessage, system));
		std::unique_ptr<FrameGeometry> converted = clone();
		// Any stored system other than the image system counts as the probe frame; when the frame
		// does not change, only the label is set and the offset is kept.
		const bool sameFrame = (system == kImageCoordinateSystem) == (m_coordinateSystem == kImageCoordinateSystem);
		converted->m_coordinateSystem = system;
		if (sameFrame)
			return converted;
		// Zeroing first makes bounds measure the frame without any old offset.
		converted->m_offset = Eigen::Vector2d::Zero();
		if (system == kImageCoordinateSystem)
		{
			const Bounds box = converted->bounds();
			// Centres the frame on the origin: a box with x in [-20, 20] and y in [5, 65] gives an
			// offset of (0, -35).
			converted->m_offset = -0.5 * (box.min + box.max);
		}
		return converted;
	}

	std::unique_ptr<GlGeometricTransform> FrameGeometry::glGeometricTransform() const
	{
		return std::make_unique<GlGeometricTransform>(*this);
	}

	std::unique_ptr<FrameGeometry> FrameGeometry::create(const Properties* p)
	{
		std::string name;
		// A null block or a missing type key returns nullptr without logging; an unrecognised name
		// is logged as a warning.
		if (!p || !p->param("type", name))
			return nullptr;
		std::unique_ptr<FrameGeometry> geometry;
		if (name == typeName(Type::Linear))
			geometry = std::make_unique<FrameGeometryLinear>();
		else if (name == typeName(Type::ConvexSteered))
			geometry = std::make_unique<FrameGeometryConvexSteered>();
		else if (name == typeName(Type::Sector))
			geometry = std::make_unique<FrameGeometrySector>();
		else if (name == typeName(Type::Convex))
			geometry = std::make_unique<FrameGeometryConvex>();
		else
		{
			Log::write(Log::Warning, kCategory, kUnknownTypeMessage, name);
			return nullptr;
		}
		// The new object's type name equals the stored one, so the type check inside configure
		// passes.
		geometry->configure(p);
		return geometry;
	}

	const char* FrameGeometry::typeName(Type type)
	{
		switch (type)
		{
			case Type::Linear: return "linear";
			case Type::ConvexSteered: return "convexSteered";
			case Type::Sector: return "sector";
			case Type::Convex: return "convex";
		}
		// Values outside the enumeration get an empty name.
		return "";
	}
}
