#pragma once

#include <velquari/Lib/SharedImageSet.h>
#include <velquari/US/FrameGeometry.h>

#include <memory>

namespace Velquari
{
	/// An image set of ultrasound frames that share one frame geometry. The geometry is kept in
	/// the set's `FrameGeometryMetadata` component, so it is copied and saved with the set.
	class UltrasoundSweep : public SharedImageSet
	{
	public:
		/// The frames' geometry; null when none is set.
		const FrameGeometry* frameGeometry() const;
		FrameGeometry* frameGeometry();
		/// Takes ownership, replacing the previous geometry; null removes it.
		void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);
	};
}
