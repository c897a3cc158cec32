#pragma once

#include <velquari/Core/Geometry/Polygon2D.h>
#include <velquari/Lib/DataComponent.h>

#include <vector>

namespace Velquari::US
{
	/// One 2-D region of interest per event (image-plane mm: x lateral, y depth): two vertices
	/// make a line region (one focused beam), more a polygon region (one plane or diverging wave).
	class BeamformingRois : public DataComponent<BeamformingRois>
	{
	public:
		BeamformingRois() = default;
		BeamformingRois(const BeamformingRois&) = default;
		BeamformingRois(BeamformingRois&&) = default;
		BeamformingRois& operator=(const BeamformingRois&) = default;
		BeamformingRois& operator=(BeamformingRois&&) = default;
		~BeamformingRois() override = default;

		void add(const Geometry::Polygon2D& roi) { m_rois.push_back(roi); }
		int size() const { return int(m_rois.size()); }
		/// Throws std::invalid_argument "Index out of range" for an index outside [0, size).
		const Geometry::Polygon2D& roi(int index) const;
		Geometry::Polygon2D& roi(int index);

		/// One "rois" sub-block per region with "points". `configure` throws std::runtime_error
		/// "Failed to read all ROIs from properties" when a block cannot be read.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		std::string id() const override { return "BeamformingRois"; }

		/// Same count and region i equivalent for every i.
		bool operator==(const BeamformingRois& other) const;
		bool operator!=(const BeamformingRois& other) const { return !(*this == other); }

	private:
		std::vector<Geometry::Polygon2D> m_rois;
	};
}
