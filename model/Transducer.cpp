#include "model/Transducer.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kCategory = "Transducer";

		constexpr const char* kKeyNumberElements = "numberElements";
		constexpr const char* kKeyPitch = "pitch";
		constexpr const char* kKeyType = "type";
		constexpr const char* kKeyRadiusCurvature = "radiusCurvature";
		constexpr const char* kTypeLinear = "linear";
		constexpr const char* kTypeConvex = "convex";

		constexpr double kEqualityTolerance = 1e-12;  // mm

		constexpr const char* kIncompleteProperties = "Incomplete properties during configure";
		constexpr const char* kTooFewElements =
		    "Number of elements {} is too low, at least 2 elements are required.";
		constexpr const char* kUnknownType = "Unknown transducer type {} during configure";
		constexpr const char* kTooManyElements =
		    "Number of elements {} is too high, at most {} elements are supported.";
		constexpr const char* kInvalidPitch = "Pitch {} is invalid, a finite pitch above 0 is required.";
		constexpr const char* kInvalidRadius =
		    "Radius of curvature {} is invalid, a finite radius above 0 is required.";

		/// A spacing or radius that gives finite, distinct element positions in element order.
		bool usableLength(double mm) { return std::isfinite(mm) && mm > 0; }
	}

	std::optional<std::string> Transducer::refusalOf(int numElements, double pitch, std::optional<double> radius)
	{
		if (numElements < 2)
			return fmt::format(kTooFewElements, numElements);
		// Everything computed from a transducer grows with its element count: a count no probe
		// has would only let a small file ask for unbounded work.
		if (numElements > kMaximumElements)
			return fmt::format(kTooManyElements, numElements, int(kMaximumElements));
		// Elements are numbered along x; a negative spacing would number them backwards.
		if (!usableLength(pitch))
			return fmt::format(kInvalidPitch, pitch);
		// The arc bulges into the medium: a negative radius would describe a concave array.
		if (radius && !usableLength(*radius))
			return fmt::format(kInvalidRadius, *radius);
		return std::nullopt;
	}

	// The factories refuse what `configure` refuses, so that every transducer reads back as itself.
	Transducer Transducer::createLinear(int numElements, double pitch)
	{
		Transducer t;
		if (const std::optional<std::string> refusal = refusalOf(numElements, pitch, std::nullopt))
			Log::write(Log::Error, kCategory, "{}", *refusal);
		else
			t.configureLinear(numElements, pitch);
		return t;
	}

	Transducer Transducer::createConvex(int numElements, double pitch, double radius)
	{
		Transducer t;
		if (const std::optional<std::string> refusal = refusalOf(numElements, pitch, radius))
			Log::write(Log::Error, kCategory, "{}", *refusal);
		else
			t.configureConvex(numElements, pitch, radius);
		return t;
	}

	void Transducer::configureLinear(int numElements, double pitch)
	{
		m_numberElements = numElements;
		m_pitch = pitch;
		m_radiusCurvature.reset();
	}

	void Transducer::configureConvex(int numElements, double pitch, double radius)
	{
		m_numberElements = numElements;
		m_pitch = pitch;
		m_radiusCurvature = radius;
	}

	std::vector<Eigen::Vector3d> Transducer::elementPositions() const
	{
		const int n = m_numberElements;
		const double p = m_pitch;
		std::vector<Eigen::Vector3d> positions;
		if (n <= 0)
			return positions;
		positions.reserve(std::size_t(n));
		if (!m_radiusCurvature)
		{
			// Written so that for odd n the middle element lands exactly on the origin.
			for (int i = 0; i < n; ++i)
				positions.emplace_back(i * p + (1 - n) * 0.5 * p, 0.0, 0.0);
			return positions;
		}
		const double r = *m_radiusCurvature;
		const double step = p / r;  // rad between neighbours: arc length p on radius r
		for (int i = 0; i < n; ++i)
		{
			const double angle = i * step - (n - 1) * step * 0.5;
			positions.emplace_back(r * std::sin(angle), r * std::cos(angle) - r, 0.0);
		}
		return positions;
	}

	Spline Transducer::shape() const { return Spline(elementPositions()); }

	void Transducer::configure(const Properties* p) { configureChecked(p); }

	std::optional<std::string> Transducer::configureChecked(const Properties* p)
	{
		if (!p)
			return std::nullopt;
		const auto refuse = [](std::string reason) {
			Log::write(Log::Error, kCategory, "{}", reason);
			return std::optional<std::string>(std::move(reason));
		};
		std::string type;
		int numberElements = 0;
		double pitch = 0;
		// A present but unreadable key is as good as missing: nothing sensible can be built from it.
		if (!p->param(kKeyType, type) || !p->param(kKeyNumberElements, numberElements) || !p->param(kKeyPitch, pitch))
			return refuse(kIncompleteProperties);
		// The count and pitch are checked before the type, so a one-element array of another type
		// reports its count.
		if (std::optional<std::string> refusal = refusalOf(numberElements, pitch, std::nullopt))
			return refuse(std::move(*refusal));
		if (type == kTypeLinear)
		{
			configureLinear(numberElements, pitch);
			return std::nullopt;
		}
		if (type == kTypeConvex)
		{
			double radius = 0;
			if (!p->param(kKeyRadiusCurvature, radius))
				return refuse(kIncompleteProperties);
			if (std::optional<std::string> refusal = refusalOf(numberElements, pitch, radius))
				return refuse(std::move(*refusal));
			configureConvex(numberElements, pitch, radius);
			return std::nullopt;
		}
		return refuse(fmt::format(kUnknownType, type));
	}

	void Transducer::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam(kKeyNumberElements, m_numberElements);
		p->setParam(kKeyPitch, m_pitch);
		p->setParam(kKeyType, m_radiusCurvature ? kTypeConvex : kTypeLinear);
		if (m_radiusCurvature)
			p->setParam(kKeyRadiusCurvature, *m_radiusCurvature);
	}

	bool Transducer::operator==(const Transducer& other) const
	{
		if (m_numberElements != other.m_numberElements)
			return false;
		// Written as "below" so that NaN never compares equal.
		if (!(std::abs(m_pitch - other.m_pitch) < kEqualityTolerance))
			return false;
		if (m_radiusCurvature.has_value() != other.m_radiusCurvature.has_value())
			return false;
		return !m_radiusCurvature || std::abs(*m_radiusCurvature - *other.m_radiusCurvature) < kEqualityTolerance;
	}
}
