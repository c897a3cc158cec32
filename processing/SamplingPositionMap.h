#pragma once

#include "model/BeamformingRois.h"

#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FrameGeometry.h>

#include <memory>

namespace Velquari::US
{
	/// The position (mm) of every pixel of a beamformed image, for one output frame geometry and
	/// one beamforming region per event; the beamforming kernel reads it instead of knowing the
	/// geometry.
	///
	/// The map is a float image of 2 channels: x (lateral) and y (depth) in millimetres of the probe
	/// frame, (NaN, NaN) where nothing is to be formed. Row j of the pre-scan grid (height n) lies at
	/// the normalised depth (j + 0.5) / n; for polygon regions column k (width W) lies at the
	/// normalised lateral position (k + 0.5) / W.
	/// - Line regions (two vertices each, focused imaging): one column per region, the pre-scan
	///   height, 1 slice. Column i runs down region i, from its first vertex to its second, at
	///   the lateral frame coordinate of the first; rows outside that depth range are NaN, so a
	///   region whose first vertex lies deeper than its second gives a NaN column. Built on the CPU.
	/// - Polygon regions (plane and diverging waves): the pre-scan width and height, one slice per
	///   region; pixels outside polygon e are NaN in slice e. Positions come from the GL program
	///   "VelquariQuorvanePlugin/SamplingPositionMap.comp" (a current OpenGL context is used when
	///   the thread has one, else a temporary one), masked per region on the CPU.
	///
	/// Immutable once built; copies share the geometry, the regions and the image.
	class SamplingPositionMap
	{
	public:
		/// Builds the map for the pre-scan grid of `geometry` (`imgDescPrescan`). Logs (level 4,
		/// "BeamformingAlgorithm") and throws std::runtime_error for a null geometry or regions, no
		/// region, regions of both kinds, a pre-scan grid without pixels and a program that cannot
		/// be created; GL failures throw as the GL layer does.
		SamplingPositionMap(std::shared_ptr<const FrameGeometry> geometry, std::shared_ptr<const BeamformingRois> rois);

		/// The output frame geometry the map was built for.
		const std::shared_ptr<const FrameGeometry>& geometry() const { return m_geometry; }
		/// The regions the map was built from.
		const std::shared_ptr<const BeamformingRois>& rois() const { return m_rois; }
		/// The map (the owner may add device copies of it; its samples never change).
		const std::shared_ptr<SharedImage>& image() const { return m_map; }

	private:
		std::shared_ptr<const FrameGeometry> m_geometry;
		std::shared_ptr<const BeamformingRois> m_rois;
		std::shared_ptr<SharedImage> m_map;
	};
}
