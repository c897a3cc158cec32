#pragma once

#include <velquari/Lib/DataComponent.h>
#include <velquari/US/FrameGeometry.h>

#include <memory>

namespace Velquari
{
	/// Data component owning one frame geometry (or none). Copies are deep.
	class FrameGeometryMetadata : public DataComponent<FrameGeometryMetadata>
	{
	public:
		FrameGeometryMetadata() = default;
		explicit FrameGeometryMetadata(std::unique_ptr<FrameGeometry> geometry);
		FrameGeometryMetadata(const FrameGeometryMetadata& other);
		FrameGeometryMetadata& operator=(const FrameGeometryMetadata& other);
		~FrameGeometryMetadata() override;

		std::string id() const override { return "FrameGeometryMetadata"; }

		/// Null when no geometry is set.
		const FrameGeometry* frameGeometry() const { return m_geometry.get(); }
		FrameGeometry* frameGeometry() { return m_geometry.get(); }
		/// Takes ownership; replaces the previous geometry.
		void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry) { m_geometry = std::move(geometry); }

		/// Writes the geometry's keys (none without a geometry). `configure` creates a geometry of
		/// the stored "type" (replacing the current one); without "type", or with an unknown one
		/// (logged as a warning), it changes nothing.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// Both without geometry, or both similar within 0.001 (image descriptors not compared).
		bool operator==(const FrameGeometryMetadata& other) const;
		bool operator!=(const FrameGeometryMetadata& other) const { return !(*this == other); }

	private:
		std::unique_ptr<FrameGeometry> m_geometry;
	};
}
