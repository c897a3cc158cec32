/*
 * Keeps regions of interest in order, hands them out by checked index and compares them region by
 * region. It stores them as one "rois" sub-block per region holding its "points", and reading back
 * replaces the whole list only when every block was read.
 */
#include "model/BeamformingRois.h"

#include <velquari/Core/Properties.h>

#include <stdexcept>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kBlockRois = "rois";
		constexpr const char* kKeyPoints = "points";

		constexpr const char* kIndexOutOfRange = "Index out of range";
		constexpr const char* kNotAllRead = "Failed to read all ROIs from properties";
	}

	const Geometry::Polygon2D& BeamformingRois::roi(int index) const
	{
		// Valid indices are 0 to size() - 1, so an empty list rejects every index, 0 included.
		if (index < 0 || index >= size())
			throw std::invalid_argument(kIndexOutOfRange);
		return m_rois[std::size_t(index)];
	}

	Geometry::Polygon2D& BeamformingRois::roi(int index)
	{
		// Reuses the bounds check of the const overload, and the returned reference is this
		// non-const object's own element.
		return const_cast<Geometry::Polygon2D&>(static_cast<const BeamformingRois&>(*this).roi(index));
	}

	bool BeamformingRois::operator==(const BeamformingRois& other) const
	{
		if (m_rois.size() != other.m_rois.size())
			return false;
		for (std::size_t i = 0; i < m_rois.size(); ++i)
			if (!m_rois[i].isEquivalent(other.m_rois[i]))
				return false;
		return true;
	}

	void BeamformingRois::configuration(Properties* p) const
	{
		if (!p)
			return;
		// Removes the blocks of an earlier call first, so repeated calls do not pile up regions;
		// with no regions no block is written.
		p->deleteSubProperty(kBlockRois);
		for (const Geometry::Polygon2D& roi : m_rois)
			p->addSubProperties(kBlockRois)->setParam(kKeyPoints, roi.points);
	}

	void BeamformingRois::configure(const Properties* p)
	{
		if (!p)
			return;
		const std::vector<const Properties*> blocks = p->subPropertiesAll(kBlockRois);
		if (blocks.empty())
			return;
		std::vector<Geometry::Polygon2D> rois;
		rois.reserve(blocks.size());
		for (const Properties* block : blocks)
		{
			// No "points" is a region without vertices; unreadable "points" is a region we failed to read.
			Geometry::Polygon2D roi;
			if (!block->contains(kKeyPoints) || block->param(kKeyPoints, roi.points))
				rois.push_back(std::move(roi));
		}
		// The stored list is replaced only after this check, so a throw leaves the earlier regions
		// in place.
		if (rois.size() < blocks.size())
			throw std::runtime_error(kNotAllRead);
		m_rois = std::move(rois);
	}
}
