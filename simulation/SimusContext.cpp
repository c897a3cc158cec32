#include "simulation/SimusContext.h"

namespace Velquari::US
{
	SimusContext::SimusContext() = default;
	SimusContext::~SimusContext() = default;

	std::unique_ptr<SharedImage> SimusContext::simulate(const FrameAcquisition&, const ChannelDataLayout&,
	                                                    const std::vector<Eigen::Vector3d>&,
	                                                    const std::vector<Eigen::Vector3d>&, bool)
	{
		// Not available yet: the stream falls back to its simple echo model.
		return nullptr;
	}
}
