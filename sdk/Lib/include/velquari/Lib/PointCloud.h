#pragma once

#include <velquari/Lib/Data.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velquari
{
	/// A set of points (mm) with an optional weight per point.
	class PointCloud : public Data
	{
	public:
		/// `kind` and `modality` are the host's numbers of the data (0: none).
		explicit PointCloud(std::vector<Eigen::Vector3d> points = {}, int kind = 0, int modality = 0,
		                    std::string name = {})
		    : m_points(std::move(points)), m_kind(kind), m_modality(modality), m_name(std::move(name))
		{
		}

		Type dataType() const override { return Type::PointCloud; }
		int kind() const override { return m_kind; }
		int modality() const override { return m_modality; }
		const std::string& name() const { return m_name; }

		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		int size() const { return int(m_points.size()); }

		/// One weight per point, or empty when the cloud has none.
		const std::vector<double>& weights() const { return m_weights; }
		/// Throws std::invalid_argument unless there is one weight per point (or none at all).
		void setWeights(std::vector<double> weights);

	private:
		std::vector<Eigen::Vector3d> m_points;
		std::vector<double> m_weights;
		int m_kind;
		int m_modality;
		std::string m_name;
	};
}
