#pragma once

#include <algorithm>
#include <array>
#include <cmath>

/// The frame-geometry transforms of FrameGeometryTransform.glsl compiled as C++ in double precision.
/// The GLSL built-ins the file uses are provided here, inside the namespace the file is included in,
/// so that the same text serves the GL programs and the host layer.
namespace Velquari::detail::glsl
{
	struct vec2
	{
		double x;
		double y;
		constexpr vec2(double x, double y) : x(x), y(y) {}
	};

	struct vec4
	{
		double x;
		double y;
		double z;
		double w;
		constexpr vec4(double x, double y, double z, double w) : x(x), y(y), z(z), w(w) {}
		explicit constexpr vec4(const std::array<double, 4>& a) : x(a[0]), y(a[1]), z(a[2]), w(a[3]) {}
	};

	constexpr vec2 operator+(vec2 a, vec2 b) { return {a.x + b.x, a.y + b.y}; }
	constexpr vec2 operator-(vec2 a, vec2 b) { return {a.x - b.x, a.y - b.y}; }
	constexpr vec2 operator-(vec2 a) { return {-a.x, -a.y}; }
	constexpr vec2 operator*(double s, vec2 a) { return {s * a.x, s * a.y}; }
	constexpr vec2 operator*(vec2 a, double s) { return {a.x * s, a.y * s}; }
	constexpr vec2 operator/(vec2 a, double s) { return {a.x / s, a.y / s}; }

	using std::abs;
	using std::cos;
	using std::sin;
	using std::sqrt;
	using std::tan;

	/// GLSL's two-argument atan: the angle of (x, y) in [-pi, pi] (rad).
	inline double atan(double y, double x) { return std::atan2(y, x); }
	inline double dot(vec2 a, vec2 b) { return a.x * b.x + a.y * b.y; }
	inline double length(vec2 a) { return std::hypot(a.x, a.y); }
	/// GLSL semantics: min(max(x, lo), hi).
	inline double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }
	inline double max(double a, double b) { return std::max(a, b); }
	inline double min(double a, double b) { return std::min(a, b); }

#define FG_REAL double
#define FG_FUNC inline
#include <velquari/US/FrameGeometryTransform.glsl>
#undef FG_FUNC
#undef FG_REAL
}
