#pragma once

#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Velquari::Testing
{
	inline double toRadians(double degrees) { return degrees * std::acos(-1.0) / 180.0; }
	inline Eigen::Vector2d direction(double theta) { return {std::sin(theta), std::cos(theta)}; }

	/// One frame geometry of the test table, with its constructor arguments (mm, degrees) and
	/// the header formulas written out independently of the library.
	struct GeometryCase
	{
		std::string name;
		FrameGeometry::Type type;
		/// Constructor arguments in declaration order; unused entries are 0.
		std::array<double, 4> args;
		int argCount;

		std::unique_ptr<FrameGeometry> make(const std::array<double, 4>& a) const
		{
			switch (type)
			{
				case FrameGeometry::Type::Linear: return std::make_unique<FrameGeometryLinear>(a[0], a[1], a[2]);
				case FrameGeometry::Type::ConvexSteered:
					return std::make_unique<FrameGeometryConvexSteered>(a[0], a[1], a[2], a[3]);
				case FrameGeometry::Type::Sector: return std::make_unique<FrameGeometrySector>(a[0], a[1], a[2], a[3]);
				case FrameGeometry::Type::Convex: return std::make_unique<FrameGeometryConvex>(a[0], a[1], a[2]);
			}
			return nullptr;
		}
		std::unique_ptr<FrameGeometry> make() const { return make(args); }

		/// Beam angle of u (rad); 0 for the linear geometry.
		double theta(double u) const
		{
			const double opening = type == FrameGeometry::Type::Sector ? args[0] : args[1];
			return type == FrameGeometry::Type::Linear ? 0.0 : (2 * u - 1) * toRadians(opening);
		}
		double steering() const
		{
			if (type == FrameGeometry::Type::Linear)
				return toRadians(args[2]);
			return type == FrameGeometry::Type::ConvexSteered ? toRadians(args[3]) : 0.0;
		}

		/// The documented forward transform (mm).
		Eigen::Vector2d expected(double u, double v) const
		{
			const double t = theta(u);
			switch (type)
			{
				case FrameGeometry::Type::Linear:
				{
					const double y = v * args[1];
					return {(u - 0.5) * args[0] + y * std::tan(toRadians(args[2])), y};
				}
				case FrameGeometry::Type::ConvexSteered:
				{
					const double r = args[0];
					const Eigen::Vector2d origin = Eigen::Vector2d(0, -r) + r * direction(t);
					return origin + v * args[2] * direction(t + toRadians(args[3]));
				}
				case FrameGeometry::Type::Sector:
				{
					const double r = args[1], longR = args[2], c = args[3];
					const double bottom = c * longR + (1 - c) * longR / std::cos(t);
					return Eigen::Vector2d(0, -r) + (r + v * (bottom - r)) * direction(t);
				}
				case FrameGeometry::Type::Convex:
					return Eigen::Vector2d(0, -args[0]) + (args[0] + v * args[2]) * direction(t);
			}
			return {};
		}

		/// The packed layout of FrameGeometryTransform.glsl (mm, rad).
		std::array<double, 4> expectedPacked() const
		{
			switch (type)
			{
				case FrameGeometry::Type::Linear: return {args[0], args[1], toRadians(args[2]), 0};
				case FrameGeometry::Type::ConvexSteered: return {args[0], toRadians(args[1]), args[2], toRadians(args[3])};
				case FrameGeometry::Type::Sector: return {args[1], toRadians(args[0]), args[2], args[3]};
				case FrameGeometry::Type::Convex: return {args[0], toRadians(args[1]), args[2], 0};
			}
			return {};
		}

		/// How far in front of the apex the point lies along its beam (mm): rho for fans, the
		/// distance along the beam plus R cos(steering) for the steered convex frame, infinite for
		/// the linear one. At 0 every beam meets (u is undefined there); below it the point lies
		/// on a beam of the far side.
		double frontDistance(double u, double v) const
		{
			const double t = theta(u);
			switch (type)
			{
				case FrameGeometry::Type::Linear: return std::numeric_limits<double>::infinity();
				case FrameGeometry::Type::ConvexSteered: return args[0] * std::cos(toRadians(args[3])) + v * args[2];
				case FrameGeometry::Type::Sector:
				{
					const double r = args[1], longR = args[2], c = args[3];
					return r + v * (c * longR + (1 - c) * longR / std::cos(t) - r);
				}
				case FrameGeometry::Type::Convex: return args[0] + v * args[2];
			}
			return 0;
		}
	};

	inline std::ostream& operator<<(std::ostream& os, const GeometryCase& c) { return os << c.name; }

	inline std::vector<GeometryCase> geometryCases()
	{
		using T = FrameGeometry::Type;
		return {
		    {"linearPlain", T::Linear, {38.4, 60, 0, 0}, 3},
		    {"linearSteeredRight", T::Linear, {38.4, 80, 15, 0}, 3},
		    {"linearSteeredLeft", T::Linear, {20, 50, -30, 0}, 3},
		    {"convexSteeredNoSteering", T::ConvexSteered, {60, 30, 100, 0}, 4},
		    {"convexSteeredRight", T::ConvexSteered, {40, 35, 120, 15}, 4},
		    {"convexSteeredLeft", T::ConvexSteered, {50, 20, 80, -25}, 4},
		    {"convexSteeredWide", T::ConvexSteered, {10, 100, 60, 30}, 4},
		    {"sectorRound", T::Sector, {30, 20, 120, 1}, 4},
		    {"sectorFlat", T::Sector, {30, 20, 120, 0}, 4},
		    {"sectorHalfCurved", T::Sector, {40, 5, 100, 0.5}, 4},
		    {"sectorApexOnFace", T::Sector, {45, 0, 90, 1}, 4},
		    {"sectorWideRound", T::Sector, {100, 10, 80, 1}, 4},
		    {"sectorOverCurved", T::Sector, {60, 10, 80, 1.5}, 4},
		    {"convexNarrow", T::Convex, {60, 30, 100, 0}, 3},
		    {"convexWide", T::Convex, {40, 50, 150, 0}, 3},
		    {"convexBeyondSide", T::Convex, {10, 100, 50, 0}, 3},
		};
	}

	inline std::string caseName(const testing::TestParamInfo<GeometryCase>& info) { return info.param.name; }
}
