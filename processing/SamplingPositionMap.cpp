/*
 * Checks the beamforming regions against one frame geometry and builds the position map once, in
 * the constructor. The first region's vertex count decides the kind: two vertices select the CPU
 * line map, anything else the polygon map, which takes positions from the GL compute step and
 * masks them per region. Both builders refuse a pre-scan grid without pixels first, and every
 * failure goes through fail, which logs before throwing.
 */
#include "processing/SamplingPositionMap.h"

#include "processing/SamplingPositionMapGl.h"

#include <velquari/Core/Log.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "BeamformingAlgorithm";
		constexpr const char* kInvalidInput = "Invalid frame geometry or beamforming ROIs";
		constexpr const char* kMixedKindsLog =
		    "BeamformingRois must all be of the same type (all line ROIs or all polygonal ROIs), but mixed types were "
		    "given.";
		constexpr const char* kMixedKinds =
		    "BeamformingRois: mixed ROI types (line vs polygon). All ROIs must be either lines (two vertices) or "
		    "polygons.";
		constexpr const char* kEmptyGrid =
		    "Invalid pre-scan image size {} x {} for the sampling position map: at least 1 x 1 pixels are needed";

		constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

		// The logged and thrown texts may differ, as they do for mixed region kinds.
		[[noreturn]] void fail(const std::string& logged, const std::string& thrown)
		{
			Log::write(Log::Error, kLogCategory, "{}", logged);
			throw std::runtime_error(thrown);
		}

		bool isLine(const Geometry::Polygon2D& roi) { return roi.points.size() == 2; }

		void checkGrid(int width, int height)
		{
			if (width < 1 || height < 1)
			{
				const std::string message = fmt::format(kEmptyGrid, width, height);
				fail(message, message);
			}
		}

		/// One column per line region, down the line at its first end's lateral frame coordinate.
		std::unique_ptr<MemImage> lineMap(const FrameGeometry& geometry, const BeamformingRois& rois)
		{
			ImageDescriptor descriptor = geometry.imgDescPrescan();
			descriptor.pixelType = PixelType::Float;
			descriptor.channels = 2;
			descriptor.width = rois.size();
			descriptor.slices = 1;
			checkGrid(descriptor.width, descriptor.height);
			const int n = descriptor.height;
			auto image = std::make_unique<TypedImage<float>>(descriptor);

			for (int i = 0; i < rois.size(); ++i)
			{
				const auto& points = rois.roi(i).points;
				// Both ends are turned into normalised frame coordinates, so they compare directly
				// with the row depths below, which use the same unit.
				const Eigen::Vector2d q0 = geometry.transformPoint(points[0], FrameGeometry::MmToNormalized);
				const Eigen::Vector2d q1 = geometry.transformPoint(points[1], FrameGeometry::MmToNormalized);
				// The region runs from its first end down to its second: reversed ends cover no row.
				for (int j = 0; j < n; ++j)
				{
					// Pixel centres: with n = 4 rows the depths are 0.125, 0.375, 0.625 and 0.875.
					const double depth = (j + 0.5) / n;
					// Written so that a NaN end leaves the whole column NaN.
					const bool inside = depth >= q0.y() && depth <= q1.y();
					// Pixels outside the region keep NaN in both channels.
					Eigen::Vector2d p(kNaN, kNaN);
					if (inside)
						p = geometry.transformPoint({q0.x(), depth}, FrameGeometry::NormalizedToMm);
					image->at(i, j, 0, 0) = float(p.x());
					image->at(i, j, 0, 1) = float(p.y());
				}
			}
			return image;
		}

		/// The GL positions of the pre-scan grid, one slice per polygon, NaN outside the polygon.
		std::unique_ptr<MemImage> polygonMap(const FrameGeometry& geometry, const BeamformingRois& rois)
		{
			checkGrid(geometry.imgDescPrescan().width, geometry.imgDescPrescan().height);
			const std::unique_ptr<MemImage> positionsImage = computeSamplingPositionsGl(geometry);
			// A reference dynamic_cast throws std::bad_cast if the GL result is not a float image.
			const auto& positions = dynamic_cast<const TypedImage<float>&>(*positionsImage);

			ImageDescriptor descriptor = positions.descriptor();
			descriptor.slices = rois.size();
			auto image = std::make_unique<TypedImage<float>>(descriptor);
			const int width = descriptor.width;
			const int height = descriptor.height;
			const int regions = rois.size();

#pragma omp parallel for schedule(static, 1)
			for (int e = 0; e < regions; ++e)
			{
				const Geometry::Polygon2D& polygon = rois.roi(e);
				for (int j = 0; j < height; ++j)
					for (int k = 0; k < width; ++k)
					{
						const float x = positions.at(k, j, 0, 0);
						const float y = positions.at(k, j, 0, 1);
						// Each pixel centre is tested against the polygon in millimetres, the unit
						// of the GL positions.
						const bool inside = polygon.includesPoint({x, y});
						image->at(k, j, e, 0) = inside ? x : kNaN;
						image->at(k, j, e, 1) = inside ? y : kNaN;
					}
			}
			return image;
		}
	}

	SamplingPositionMap::SamplingPositionMap(std::shared_ptr<const FrameGeometry> geometry,
	                                         std::shared_ptr<const BeamformingRois> rois)
	    : m_geometry(std::move(geometry)), m_rois(std::move(rois))
	{
		if (!m_geometry || !m_rois || m_rois->size() == 0)
			fail(kInvalidInput, kInvalidInput);

		// The first region fixes the kind; any later region of the other kind fails the whole map.
		const bool lines = isLine(m_rois->roi(0));
		for (int i = 1; i < m_rois->size(); ++i)
			if (isLine(m_rois->roi(i)) != lines)
				fail(kMixedKindsLog, kMixedKinds);

		// The image is wrapped once here and shared by every copy of this object.
		std::unique_ptr<MemImage> map = lines ? lineMap(*m_geometry, *m_rois) : polygonMap(*m_geometry, *m_rois);
		m_map = std::make_shared<SharedImage>(std::move(map));
	}
}
