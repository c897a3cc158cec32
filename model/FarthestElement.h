#pragma once

#include "model/Transducer.h"

#include <Eigen/Core>

#include <vector>

namespace Velquari::US
{
	/// Distance from a point to the farthest element of a transducer, in constant time per point.
	///
	/// The distance from a point to the points of a line grows away from its foot, so on a linear
	/// array the farthest element is an end element. On an arc of radius R around C, |P - e|^2 =
	/// |P - C|^2 + R^2 - 2 R |P - C| cos(a_e - phi) with phi the direction of P from C: it grows with
	/// the angular distance of the element from phi (R > 0) or from phi + pi (R < 0), so the farthest
	/// element is an end element or one of the two around the opposite direction. Arcs of a full
	/// circle or more (which the frame computation refuses) are searched element by element.
	class FarthestElement
	{
	public:
		explicit FarthestElement(const Transducer& transducer);

		/// The largest |point - e_k| over all elements (mm); 0 without elements. On a linear array
		/// exactly the largest of the distances to every element; on an arc within rounding where
		/// elements are nearly equally far.
		double distance(const Eigen::Vector3d& point) const;

	private:
		double distanceTo(int element, const Eigen::Vector3d& point) const;

		enum class Search
		{
			Ends,          ///< straight array, or all elements in one place
			EndsAndOpposite,  ///< arc shorter than a full circle
			Every
		};

		std::vector<Eigen::Vector3d> m_elements;
		Search m_search = Search::Ends;
		double m_radius = 0;      ///< mm
		double m_step = 0;        ///< rad between neighbouring elements
		double m_firstAngle = 0;  ///< rad of element 0 seen from the centre of the arc
	};
}
