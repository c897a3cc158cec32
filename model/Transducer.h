#pragma once

#include <velquari/Core/Spline.h>
#include <velquari/Lib/DataComponent.h>

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Velquari::US
{
	/// An ultrasound probe: a 1-D array of equally spaced elements, straight (linear array) or
	/// on a circular arc (convex array); the kind is the presence of the radius of curvature.
	///
	/// Probe frame (mm): x along the array (element index increasing with x), y depth (positive
	/// into the medium), z = 0. A linear array is centred on the origin; a convex array has its
	/// apex at the origin and its centre of curvature at (0, -radius, 0).
	class Transducer : public DataComponent<Transducer>
	{
	public:
		/// More elements than any probe has; `configure` refuses them.
		static constexpr int kMaximumElements = 4096;

		Transducer() = default;
		Transducer(const Transducer&) = default;
		Transducer(Transducer&&) = default;
		Transducer& operator=(const Transducer&) = default;
		Transducer& operator=(Transducer&&) = default;
		~Transducer() override = default;

		/// A linear array of `numElements` elements spaced by `pitch` mm. Values `configure` refuses
		/// are refused alike: logged (category "Transducer", with `refusalOf`'s text) and the
		/// default transducer, without elements, is returned.
		static Transducer createLinear(int numElements, double pitch);
		/// A convex array; `pitch` is the arc length between elements, `radius` in mm. Refuses as
		/// `createLinear`.
		static Transducer createConvex(int numElements, double pitch, double radius);

		/// Why a transducer of these values is refused (by `configure` and the factories alike), or
		/// nothing: a count outside 2 to kMaximumElements, a pitch or (convex) radius that is not a
		/// finite value above 0.
		static std::optional<std::string> refusalOf(int numElements, double pitch, std::optional<double> radius);

		int numElements() const { return m_numberElements; }
		/// Centre-to-centre element spacing, mm (along the arc for a convex array).
		double pitch() const { return m_pitch; }
		/// Radius of the arc, mm; empty for a linear array.
		const std::optional<double>& radiusCurvature() const { return m_radiusCurvature; }
		bool isLinear() const { return !m_radiusCurvature; }
		bool isConvex() const { return m_radiusCurvature.has_value(); }

		/// Element centres in element order (mm).
		std::vector<Eigen::Vector3d> elementPositions() const;
		/// A spline through the element centres.
		Spline shape() const;

		/// Requires "type", "numberElements" (2 to kMaximumElements) and a finite "pitch" above 0
		/// (and, for "convex", a finite "radiusCurvature" above 0); errors are logged in category
		/// "Transducer" and leave the transducer unchanged.
		void configure(const Properties* p) override;
		/// `configure`, returning why the configuration was refused (as logged), or nothing when it
		/// was taken.
		std::optional<std::string> configureChecked(const Properties* p);
		void configuration(Properties* p) const override;
		std::string id() const override { return "Transducer"; }

		/// Same count, pitch and radius within 1e-12 mm; a radius on one side only is unequal.
		bool operator==(const Transducer& other) const;
		bool operator!=(const Transducer& other) const { return !(*this == other); }

	private:
		void configureLinear(int numElements, double pitch);
		void configureConvex(int numElements, double pitch, double radius);

		int m_numberElements = 0;
		double m_pitch = 0;
		std::optional<double> m_radiusCurvature;
	};
}
