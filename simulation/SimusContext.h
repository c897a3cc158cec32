#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Lib/SharedImage.h>

#include <Eigen/Core>

#include <memory>
#include <mutex>
#include <vector>

namespace Velquari::US
{
	/// The simulated stream's bridge to the SIMUS simulator. It also holds the stream's data mutex,
	/// so that a simulation (which runs inside the stream's setters) and the stream's frame building
	/// never overlap.
	class SimusContext
	{
	public:
		SimusContext();
		SimusContext(const SimusContext&) = delete;
		SimusContext& operator=(const SimusContext&) = delete;
		~SimusContext();

		/// The stream's data mutex: guards all of the stream's settings and frames.
		std::mutex& mutex() { return m_mutex; }

		/// The echoes of one frame acquisition (channels of the receive aperture on x, fast-time
		/// samples from time 0 on y, events on z), or null when SIMUS is not available or failed.
		/// `scatterers` in mm; `offsets` one displacement (mm) per event, in event order.
		std::unique_ptr<SharedImage> simulate(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
		                                      const std::vector<Eigen::Vector3d>& scatterers,
		                                      const std::vector<Eigen::Vector3d>& offsets, bool useCache);

	private:
		std::mutex m_mutex;
	};
}
