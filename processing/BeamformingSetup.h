#pragma once

#include "model/BeamformingRois.h"

#include <velquari/Core/Geometry/Polygon2D.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/US/FrameGeometry.h>

#include <memory>
#include <string>

namespace Velquari::US
{
	/// Tolerance (mm, or the frame geometries' own units) of the override checks and of the
	/// comparison of sampling-position maps.
	inline constexpr double kBeamformingTolerance = 1e-7;

	/// The output frame geometry of one image, or why there is none to accept.
	struct GeometryChoice
	{
		/// Null when neither the acquisition nor the components hold a geometry.
		std::unique_ptr<FrameGeometry> geometry;
		/// Empty when accepted; else the message to log.
		std::string refusal;
	};

	/// The first `FrameGeometryMetadata` of `components` (exactly that type), when it holds a
	/// geometry, overrides `acquisitionGeometry`; later ones are not looked at. In focused imaging
	/// the override may differ from the acquisition's geometry only in depth. Returns a clone.
	GeometryChoice chooseOutputGeometry(const DataComponentList& components, const FrameGeometry* acquisitionGeometry,
	                                    bool focused);

	/// Gives `geometry` the pre-scan descriptor of the beamformed image: the input's pixel type
	/// and channels, width x height x slices, spacing (1, depth / (height - 1), 1) mm.
	void setBeamformingPrescanDescriptor(FrameGeometry& geometry, const ImageDescriptor& input, int width, int height,
	                                     int slices);

	/// The regions of one image, or why they are refused.
	struct RoiChoice
	{
		/// Null when neither the acquisition nor the components hold regions.
		std::shared_ptr<const BeamformingRois> rois;
		/// Empty when accepted; else the message to log.
		std::string refusal;
	};

	/// The first `BeamformingRois` of `components` overrides `acquisitionRois`. In focused imaging
	/// an override must put each region on the acquisition's line region of the same event (only
	/// its extent along the line may change). The effective regions must number `eventCount`, and
	/// line regions need focused imaging (the map has one column per region).
	RoiChoice chooseBeamformingRois(const DataComponentList& components, const BeamformingRois* acquisitionRois,
	                                bool focused, int eventCount);

	/// Whether `segment` (two vertices) lies on the line region `line` (two vertices): each end
	/// within `tolerance` (mm) of the line through it and between its ends, with that tolerance.
	bool isSegmentOnLine(const Geometry::Polygon2D& segment, const Geometry::Polygon2D& line, double tolerance);
}
