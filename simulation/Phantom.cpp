/*
 * Builds the phantom's point scatterers and, for a moving phantom, their shift during each event.
 * Event start times are running sums of the sequence's inter-event delays along its execution
 * order. Each displacement scales one constant motion by such a time.
 */
#include "simulation/Phantom.h"

namespace Velquari::US::Simulation
{
	std::vector<Eigen::Vector3d> phantomScatterers(int type, const Eigen::Vector3d& origin)
	{
		std::vector<Eigen::Vector3d> scatterers;
		// The type is compared as a plain int, so an unknown number yields an empty list.
		if (type == int(PhantomType::Point))
			scatterers.push_back(origin);
		else if (type == int(PhantomType::Grid5mm))
			for (int i = -5; i <= 5; ++i)
				for (int j = 0; j <= 5; ++j)
					scatterers.push_back(origin + Eigen::Vector3d(5.0 * i, 5.0 * j, 0.0));
		return scatterers;
	}

	std::vector<double> eventStartTimes(const AcquisitionSequence& sequence, int acquisition)
	{
		std::vector<double> times;
		const auto& order = sequence.eventOrder();
		const auto& delays = sequence.interEventDelays();
		double start = 0.0;
		for (std::size_t k = 0; k < order.size(); ++k)
		{
			if (order[k].acquisitionIndex == acquisition)
				times.push_back(start);
			// Delay k is added after entry k is recorded. With delays 1e-4, none and 2e-4, entries
			// start at 0, 1e-4 and 1e-4.
			if (k < delays.size() && delays[k])
				start += *delays[k];
		}
		return times;
	}

	std::vector<Eigen::Vector3d> eventDisplacements(const std::vector<double>& startTimes, const Eigen::Vector3d& motion)
	{
		std::vector<Eigen::Vector3d> displacements;
		displacements.reserve(startTimes.size());
		for (double t : startTimes)
			displacements.push_back(t * motion);
		return displacements;
	}
}
