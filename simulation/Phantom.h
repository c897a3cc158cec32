#pragma once

// The simulated stream's phantom: point scatterers (mm, probe frame) and where they are during each
// event of a sequence when the phantom moves between events.
#include "model/AcquisitionSequence.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Velquari::US::Simulation
{
	/// The host's numbers of the phantom types.
	enum class PhantomType : std::int32_t
	{
		/// One scatterer at the origin.
		Point = 0,
		/// 66 scatterers 5 mm apart: 11 across (x from origin - 25 to origin + 25) by 6 deep (y from
		/// origin to origin + 25), in the plane z = origin z.
		Grid5mm = 1
	};

	/// The scatterers of phantom type `type` at `origin` (mm), in the order x outer, y inner for
	/// the grid; none for any other type.
	std::vector<Eigen::Vector3d> phantomScatterers(int type, const Eigen::Vector3d& origin);

	/// Start times (s) of the events of frame acquisition `acquisition`, in execution order (they
	/// line up with the events of `AcquisitionSequence::effectiveFrameAcquisition`): entry k of the
	/// event order starts at the sum of the inter-event delays of entries 0 to k - 1, a missing
	/// delay counting as 0.
	std::vector<double> eventStartTimes(const AcquisitionSequence& sequence, int acquisition);

	/// The phantom's displacement (mm) during each event: start time (s) x motion (mm/s).
	std::vector<Eigen::Vector3d> eventDisplacements(const std::vector<double>& startTimes, const Eigen::Vector3d& motion);
}
