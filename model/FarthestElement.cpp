#include "model/FarthestElement.h"

#include <algorithm>
#include <cmath>

namespace Velquari::US
{
	namespace
	{
		constexpr double kPi = 3.14159265358979323846;
	}

	FarthestElement::FarthestElement(const Transducer& transducer) : m_elements(transducer.elementPositions())
	{
		const int n = int(m_elements.size());
		// With two elements or fewer, every element is an end element.
		if (!transducer.isConvex() || n < 3)
			return;
		m_radius = *transducer.radiusCurvature();
		m_step = transducer.pitch() / m_radius;
		// As the element positions are computed: e_i - C = R (sin a_i, cos a_i).
		m_firstAngle = -(n - 1) * m_step * 0.5;
		const double span = std::abs(m_step) * (n - 1);
		if (m_step == 0 || !std::isfinite(span))
			return;
		m_search = span < 2 * kPi ? Search::EndsAndOpposite : Search::Every;
	}

	double FarthestElement::distanceTo(int element, const Eigen::Vector3d& point) const
	{
		return (point - m_elements[std::size_t(element)]).norm();
	}

	double FarthestElement::distance(const Eigen::Vector3d& point) const
	{
		const int n = int(m_elements.size());
		if (n == 0)
			return 0;
		double farthest = std::max(distanceTo(0, point), distanceTo(n - 1, point));
		if (m_search == Search::Every)
			for (int i = 1; i + 1 < n; ++i)
				farthest = std::max(farthest, distanceTo(i, point));
		if (m_search != Search::EndsAndOpposite)
			return farthest;

		// The angle (as a_i) opposite the point on the circle, and its turn on the arc, if any.
		const Eigen::Vector3d fromCentre = point - Eigen::Vector3d(0, -m_radius, 0);
		const double direction = std::atan2(fromCentre.x(), fromCentre.y());
		const double opposite = m_radius > 0 ? direction + kPi : direction;
		const double lastAngle = m_firstAngle + (n - 1) * m_step;
		const double lowest = std::min(m_firstAngle, lastAngle);
		const double offset = opposite - lowest - 2 * kPi * std::floor((opposite - lowest) / (2 * kPi));
		if (!(offset <= std::abs(lastAngle - m_firstAngle)))
			return farthest;
		// The elements around it, with one to spare on each side for rounding.
		const double index = std::clamp(std::floor((lowest + offset - m_firstAngle) / m_step), -1.0, double(n));
		const int below = int(index);
		for (int i = std::max(below - 1, 0); i <= std::min(below + 2, n - 1); ++i)
			farthest = std::max(farthest, distanceTo(i, point));
		return farthest;
	}
}
