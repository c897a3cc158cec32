/*
 * Chooses the output frame geometry and the beamforming regions of one image from the
 * acquisition's own values and any overrides among the data components, returning either an owned
 * copy or a refusal message to log. In focused imaging each override is checked against the
 * acquisition: a geometry may differ only in depth, and each region must lie on the acquisition's
 * line region of the same event, within kBeamformingTolerance. Once a geometry is chosen,
 * setBeamformingPrescanDescriptor gives it the pre-scan descriptor of the beamformed image.
 */
#include "processing/BeamformingSetup.h"

#include <velquari/US/FrameGeometryMetadata.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kFocusedGeometryOverride =
		    "In focused mode, a frame geometry override must only change the depth";
		constexpr const char* kFocusedRoiOverride = "In focused mode, a ROI override must only change the depth";
		constexpr const char* kFocusedRoiOverrideWithoutRois =
		    "In focused mode, a ROI override must lie on the acquisition's line ROIs, but the acquisition has no "
		    "BeamformingRois";
		constexpr const char* kRoiCountMismatch =
		    "Number of ROIs in the BeamformingRois DataComponent does not match number of events";
		constexpr const char* kLineRoisNeedFocused =
		    "Line ROIs (two vertices each) need focused imaging with one output column per event, but the acquisition "
		    "is not focused; use polygon ROIs";

		bool isLine(const Geometry::Polygon2D& roi) { return roi.points.size() == 2; }

		/// Whether `override` keeps `base` except for its depth.
		bool changesOnlyDepth(const FrameGeometry* base, const FrameGeometry& override)
		{
			// Without an acquisition geometry there is nothing to compare with, so a focused
			// override counts as changing more than depth.
			if (!base)
				return false;
			// The clone takes the override's depth, so isSimilar compares everything else and a
			// depth-only change matches.
			const std::unique_ptr<FrameGeometry> deepened = base->clone();
			deepened->setDepth(override.depth());
			return override.isSimilar(*deepened, false, kBeamformingTolerance);
		}

		/// The refusal of a focused override, or empty.
		std::string checkFocusedOverride(const BeamformingRois& override, const BeamformingRois* acquisitionRois)
		{
			if (!acquisitionRois)
				return kFocusedRoiOverrideWithoutRois;
			// Checked first because the loop below indexes both region lists with the same i.
			if (override.size() != acquisitionRois->size())
				return kFocusedRoiOverride;
			for (int i = 0; i < override.size(); ++i)
				if (!isSegmentOnLine(override.roi(i), acquisitionRois->roi(i), kBeamformingTolerance))
					return kFocusedRoiOverride;
			return {};
		}
	}

	GeometryChoice chooseOutputGeometry(const DataComponentList& components, const FrameGeometry* acquisitionGeometry,
	                                    bool focused)
	{
		const auto* metadata = components.findComponent<FrameGeometryMetadata>();
		const FrameGeometry* override = metadata ? metadata->frameGeometry() : nullptr;
		if (override && focused && !changesOnlyDepth(acquisitionGeometry, *override))
			return {nullptr, kFocusedGeometryOverride};
		const FrameGeometry* chosen = override ? override : acquisitionGeometry;
		return {chosen ? chosen->clone() : nullptr, {}};
	}

	void setBeamformingPrescanDescriptor(FrameGeometry& geometry, const ImageDescriptor& input, int width, int height,
	                                     int slices)
	{
		ImageDescriptor descriptor(input.pixelType, width, height, slices, input.channels);
		// Rows are height - 1 intervals spanning the depth: depth 40 with height 401 gives a row
		// spacing of 0.1.
		descriptor.spacing = Eigen::Vector3d(1.0, geometry.depth() / (height - 1), 1.0);
		geometry.setImgDescPrescan(descriptor);
	}

	RoiChoice chooseBeamformingRois(const DataComponentList& components, const BeamformingRois* acquisitionRois,
	                                bool focused, int eventCount)
	{
		const BeamformingRois* rois = acquisitionRois;
		if (const auto* override = components.findComponent<BeamformingRois>())
		{
			if (focused)
			{
				std::string refusal = checkFocusedOverride(*override, acquisitionRois);
				if (!refusal.empty())
					return {nullptr, std::move(refusal)};
			}
			rois = override;
		}
		// Neither source holds regions: an empty choice with no refusal.
		if (!rois)
			return {};
		if (rois->size() != eventCount)
			return {nullptr, kRoiCountMismatch};
		// An empty list does not count as all lines, so it skips the focused check below.
		bool allLines = rois->size() > 0;
		for (int i = 0; i < rois->size() && allLines; ++i)
			allLines = isLine(rois->roi(i));
		if (allLines && !focused)
			return {nullptr, kLineRoisNeedFocused};
		// Copied so the choice outlives the components it came from.
		return {std::make_shared<const BeamformingRois>(*rois), {}};
	}

	bool isSegmentOnLine(const Geometry::Polygon2D& segment, const Geometry::Polygon2D& line, double tolerance)
	{
		if (!isLine(segment) || !isLine(line))
			return false;
		const Eigen::Vector2d a = line.points[0];
		const Eigen::Vector2d direction = line.points[1] - a;
		const double length = direction.norm();
		return std::all_of(segment.points.begin(), segment.points.end(), [&](const Eigen::Vector2d& p) {
			const Eigen::Vector2d offset = p - a;
			// Both line ends coincide, so there is no direction; each segment end must lie within
			// tolerance of that point.
			if (!(length > 0))
				return offset.norm() <= tolerance;
			// along is the projection onto the line from its first end, and across is the distance
			// from the infinite line. For the line (0,0)-(0,10), the point (0,5) gives along 5 and
			// across 0, so it lies on the line. The point (0,11) gives along 11, which is beyond
			// 10 + tolerance, so it does not.
			const double along = offset.dot(direction) / length;
			const double across = std::abs(direction.x() * offset.y() - direction.y() * offset.x()) / length;
			return across <= tolerance && along >= -tolerance && along <= length + tolerance;
		});
	}
}
