// Forward and inverse transforms of the frame geometries, written once for the host layer (compiled
// as C++ through velquari/US/detail/FrameGeometryTransform.h) and for the GL programs (included as
// text, see velquari/US/FrameGeometryGlsl.h).
//
// The text keeps to the common subset of GLSL 4.50 and C++: FG_REAL is float in GLSL and double in
// C++, FG_FUNC is empty in GLSL and `inline` in C++; vec2/vec4 by value, components .x .y .z .w,
// real literals with a decimal point, no in/out parameters, no swizzles, no loops.
//
// uv: normalised frame point, u from the left to the right edge, v from the probe face (0) to the
// frame depth (1). p: probe-frame position (mm), x lateral, y depth, origin at the centre of the
// probe face. Packed parameters per type (lengths in mm, angles in rad, opening = half-angle):
//   0 linear          (width, depth, steering, 0)
//   1 convex steered  (short radius R, opening, depth, steering)
//   2 sector          (short radius r, opening, long radius, bottom curvature c)
//   3 convex          (short radius R, opening, depth, 0)
// Fans have their apex at (0, -R) (sector: (0, -r)); theta is measured from the depth axis towards +x.
// A geometry of zero extent (width, depth, opening) has no inverse: the inverse divides by zero.

// Guarded, so that one program may include the text more than once (a geometry's transform and
// a fan mask's GLSL form, for instance).
#ifndef FG_TRANSFORM_DEFINED
#define FG_TRANSFORM_DEFINED

#ifndef FG_REAL
#define FG_REAL float
#endif
#ifndef FG_FUNC
#define FG_FUNC
#endif

// Unit vector at angle a (rad) from the depth axis.
FG_FUNC vec2 fgDirection(FG_REAL a)
{
	return vec2(sin(a), cos(a));
}

// Angle (rad) of the vector (y, x) measured from its second component, like atan(x, y), refined by
// one Newton step: some GL implementations evaluate atan several ulps off, which shows as
// 1e-4 mm errors at fan depths; the step is harmless in double precision.
FG_FUNC FG_REAL fgAngle(FG_REAL x, FG_REAL y)
{
	FG_REAL t = atan(x, y);
	FG_REAL den = x * sin(t) + y * cos(t);
	return den != 0.0 ? t + (x * cos(t) - y * sin(t)) / den : t;
}

// Beam angle theta (rad) of the lateral coordinate u, and back.
FG_FUNC FG_REAL fgFanAngle(FG_REAL u, FG_REAL opening)
{
	return (2.0 * u - 1.0) * opening;
}

FG_FUNC FG_REAL fgFanU(FG_REAL theta, FG_REAL opening)
{
	return (theta / opening + 1.0) * 0.5;
}

// x = (u - 0.5) * width + y * tan(steering), y = v * depth
FG_FUNC vec2 fgLinearNormalizedToMm(vec2 uv, vec4 params)
{
	FG_REAL y = uv.y * params.y;
	return vec2((uv.x - 0.5) * params.x + y * tan(params.z), y);
}

FG_FUNC vec2 fgLinearMmToNormalized(vec2 p, vec4 params)
{
	return vec2((p.x - p.y * tan(params.z)) / params.x + 0.5, p.y / params.y);
}

// apex + (R + v * depth) * direction(theta)
FG_FUNC vec2 fgConvexNormalizedToMm(vec2 uv, vec4 params)
{
	FG_REAL rho = params.x + uv.y * params.z;
	return vec2(0.0, -params.x) + rho * fgDirection(fgFanAngle(uv.x, params.y));
}

FG_FUNC vec2 fgConvexMmToNormalized(vec2 p, vec4 params)
{
	vec2 d = p - vec2(0.0, -params.x);
	return vec2(fgFanU(fgAngle(d.x, d.y), params.y), (length(d) - params.x) / params.z);
}

// Distance (mm) from the apex to the frame bottom at theta: c * R_long + (1 - c) * R_long / cos(theta).
FG_FUNC FG_REAL fgSectorBottom(FG_REAL theta, vec4 params)
{
	return params.w * params.z + (1.0 - params.w) * params.z / cos(theta);
}

// apex + (r + v * (bottom(theta) - r)) * direction(theta)
FG_FUNC vec2 fgSectorNormalizedToMm(vec2 uv, vec4 params)
{
	FG_REAL theta = fgFanAngle(uv.x, params.y);
	FG_REAL rho = params.x + uv.y * (fgSectorBottom(theta, params) - params.x);
	return vec2(0.0, -params.x) + rho * fgDirection(theta);
}

FG_FUNC vec2 fgSectorMmToNormalized(vec2 p, vec4 params)
{
	vec2 d = p - vec2(0.0, -params.x);
	FG_REAL theta = fgAngle(d.x, d.y);
	return vec2(fgFanU(theta, params.y), (length(d) - params.x) / (fgSectorBottom(theta, params) - params.x));
}

// apex + R * direction(theta) + v * depth * direction(theta + steering)
FG_FUNC vec2 fgConvexSteeredNormalizedToMm(vec2 uv, vec4 params)
{
	FG_REAL theta = fgFanAngle(uv.x, params.y);
	return vec2(0.0, -params.x) + params.x * fgDirection(theta) + (uv.y * params.z) * fgDirection(theta + params.w);
}

// With q = p - apex = |q| direction(beta) and phi = theta + steering, q lies on the beam of theta when
// cross(q - R direction(theta), direction(phi)) = 0, which reduces to |q| sin(beta - phi) = -R sin(steering):
// phi = beta + asin(R sin(steering) / |q|), taking the branch that looks away from the apex (it holds
// every point in front of the array). Points closer to the apex than R |sin(steering)| lie on no beam;
// the clamp maps them to the tangent beam.
FG_FUNC vec2 fgConvexSteeredMmToNormalized(vec2 p, vec4 params)
{
	vec2 q = p - vec2(0.0, -params.x);
	FG_REAL k = clamp(params.x * sin(params.w) / max(length(q), 1.0e-30), -1.0, 1.0);
	FG_REAL phi = fgAngle(q.x, q.y) + fgAngle(k, sqrt(1.0 - k * k));
	FG_REAL theta = phi - params.w;
	FG_REAL along = dot(q - params.x * fgDirection(theta), fgDirection(phi));
	return vec2(fgFanU(theta, params.y), along / params.z);
}

// Dispatch on the geometry type (0 linear, 1 convex steered, 2 sector, 3 convex); other types give (0, 0).
FG_FUNC vec2 fgNormalizedToMm(int type, vec2 uv, vec4 params)
{
	if (type == 0)
		return fgLinearNormalizedToMm(uv, params);
	if (type == 1)
		return fgConvexSteeredNormalizedToMm(uv, params);
	if (type == 2)
		return fgSectorNormalizedToMm(uv, params);
	if (type == 3)
		return fgConvexNormalizedToMm(uv, params);
	return vec2(0.0, 0.0);
}

FG_FUNC vec2 fgMmToNormalized(int type, vec2 p, vec4 params)
{
	if (type == 0)
		return fgLinearMmToNormalized(p, params);
	if (type == 1)
		return fgConvexSteeredMmToNormalized(p, params);
	if (type == 2)
		return fgSectorMmToNormalized(p, params);
	if (type == 3)
		return fgConvexMmToNormalized(p, params);
	return vec2(0.0, 0.0);
}

#endif
