/*
 * Sets per-point weights, accepting either none or exactly one weight per point; a mismatch throws
 * and leaves the old weights in place.
 */
#include <velquari/Lib/PointCloud.h>

#include <stdexcept>
#include <string>

namespace Velquari
{
	void PointCloud::setWeights(std::vector<double> weights)
	{
		if (!weights.empty() && weights.size() != m_points.size())
			throw std::invalid_argument("PointCloud: " + std::to_string(weights.size()) + " weights for " +
			                            std::to_string(m_points.size()) + " points");
		m_weights = std::move(weights);
	}
}
