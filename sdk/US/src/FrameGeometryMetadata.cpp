/*
 * Wraps an owned, possibly empty frame geometry as a data component. Copying clones the geometry,
 * configure rebuilds it through FrameGeometry::create, and equality relies on the geometry's
 * isSimilar.
 */
#include <velquari/US/FrameGeometryMetadata.h>

#include <velquari/Core/Properties.h>

namespace Velquari
{
	FrameGeometryMetadata::FrameGeometryMetadata(std::unique_ptr<FrameGeometry> geometry)
	    : m_geometry(std::move(geometry))
	{
	}

	// A deep copy through clone, so copies never share a geometry; an empty source gives an empty
	// copy.
	FrameGeometryMetadata::FrameGeometryMetadata(const FrameGeometryMetadata& other)
	    : DataComponent<FrameGeometryMetadata>(other), m_geometry(other.m_geometry ? other.m_geometry->clone() : nullptr)
	{
	}

	FrameGeometryMetadata& FrameGeometryMetadata::operator=(const FrameGeometryMetadata& other)
	{
		if (this != &other)
			m_geometry = other.m_geometry ? other.m_geometry->clone() : nullptr;
		return *this;
	}

	FrameGeometryMetadata::~FrameGeometryMetadata() = default;

	void FrameGeometryMetadata::configure(const Properties* p)
	{
		// Without a type key nothing changes, so a block that describes no geometry keeps the
		// current one.
		if (!p || !p->contains("type"))
			return;
		// An unknown type keeps the current geometry (create logs it).
		if (auto geometry = FrameGeometry::create(p))
			m_geometry = std::move(geometry);
	}

	void FrameGeometryMetadata::configuration(Properties* p) const
	{
		if (p && m_geometry)
			m_geometry->configuration(p);
	}

	bool FrameGeometryMetadata::operator==(const FrameGeometryMetadata& other) const
	{
		if (!m_geometry || !other.m_geometry)
			return !m_geometry && !other.m_geometry;
		// Image descriptors are left out, and parameters match within 0.001 in their stored units.
		return m_geometry->isSimilar(*other.m_geometry, false, 0.001);
	}
}
