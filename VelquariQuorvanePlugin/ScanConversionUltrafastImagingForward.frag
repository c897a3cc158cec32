// ScanConversionUltrafastImagingForward.frag: forward scan conversion of pre-scan frames.
//
// Run by the host's GL::ImageProgram over every texel of the scan-converted image. For each texel
// it finds the point of the frame that the texel's centre shows and interpolates the pre-scan
// (beamformed) image there, bilinearly between its four neighbouring samples; texels off the frame,
// and texels whose nearest sample the input's mask marks invalid, get u_outputMaskValue in every
// channel. Images of several slices (MULTIPLE_IMAGES) are converted slice by slice.
//
// Pre-scan pixels tile the frame and their samples sit at their centres (pixel x at
// u = (x + 0.5) / width of the geometry's pre-scan image), where beamforming took them. A decimated
// input keeps every n-th pre-scan row (and column): its pixel (i, j) is pre-scan pixel
// (i, j) * u_inputPixelPitch. Between the outermost samples and the frame's edges the nearest
// sample holds (the position is clamped to the samples); at the mask's edges only valid samples
// are interpolated, their bilinear weights rescaled to sum to one, so invalid values never leak in.
// An infinite sample of positive weight makes the texel that infinity (NaN where +inf meets -inf),
// as the weighted sum does; a sample of weight 0 takes no part.
//
// Inputs
//   v_texCoord              vec3   texture coordinates of the texel's centre (host's vertex stage)
//   u_textureToImageMatrix  dmat4  texture coordinates -> image coordinates (mm) of the output
//                                  image, which is centred on the origin
//   #include "transform"           the output frame geometry's transform in image coordinates:
//                                  transformMmToNormalized(vec2 p) (frame point (u, v), in
//                                  [0, 1]^2 on the frame) and transformMmToPrescanPixel(vec2 p)
//                                  (pixel of the geometry's pre-scan image, centres at integers)
//   #include "mask"                the input's mask: float maskValue(ivec3 pixel, vec4 value), the
//                                  pixel valid when above 0
//   u_prescanInput          sampler2D (sampler3D with MULTIPLE_IMAGES): the input image, read
//                                  texel by texel (no filtering)
//   u_inputPixelPitch       vec2   pre-scan pixels per input pixel in x and y (1 undecimated)
//   u_outputMaskValue       float  value of texels with no valid input sample (-32768 for int16
//                                  output, NaN for float, 0 otherwise)
// Output
//   o_value                 vec4   the texel's channels
#version 450 core

in vec3 v_texCoord;

#include "transform"
#include "mask"

#ifdef MULTIPLE_IMAGES
uniform sampler3D u_prescanInput;
#else
uniform sampler2D u_prescanInput;
#endif
uniform dmat4 u_textureToImageMatrix;
uniform vec2 u_inputPixelPitch;
uniform float u_outputMaskValue;

layout(location = 0) out vec4 o_value;

int g_slice = 0;

vec4 fetchSample(ivec2 pixel)
{
#ifdef MULTIPLE_IMAGES
	return texelFetch(u_prescanInput, ivec3(pixel, g_slice), 0);
#else
	return texelFetch(u_prescanInput, pixel, 0);
#endif
}

float validity(ivec2 pixel, vec4 value)
{
	return maskValue(ivec3(pixel, g_slice), value) > 0.0 ? 1.0 : 0.0;
}

// a + (b - a) t, and exactly a or b at t = 0 or 1 (so that a NaN beside a sample stays out).
// Between them an infinite sample gives what the weighted sum (1 - t) a + t b gives, a + b:
// that infinity, or NaN for +inf and -inf (a + (b - a) t would be NaN beside any infinity).
// "precise": no contraction or reassociation, so that every renderer, and the CPU form, computes
// the same single-precision operations.
vec4 interpolate(vec4 a, vec4 b, float t)
{
	if (t <= 0.0)
		return a;
	if (t >= 1.0)
		return b;
	precise vec4 between = a + (b - a) * t;
	precise vec4 infinite = a + b;
	return mix(between, infinite, bvec4(uvec4(isinf(a)) | uvec4(isinf(b))));
}

void main()
{
	vec2 p = vec2((u_textureToImageMatrix * dvec4(v_texCoord, 1.0)).xy);
	vec2 uv = transformMmToNormalized(p);
	// Written so that NaN (a point the transform cannot map back) counts as off the frame.
	bool onFrame = uv.x >= 0.0 && uv.x <= 1.0 && uv.y >= 0.0 && uv.y <= 1.0;
	if (!onFrame)
	{
		o_value = vec4(u_outputMaskValue);
		return;
	}

#ifdef MULTIPLE_IMAGES
	ivec3 size = textureSize(u_prescanInput, 0);
	g_slice = clamp(int(v_texCoord.z * float(size.z)), 0, size.z - 1);
#else
	ivec2 size = textureSize(u_prescanInput, 0);
#endif
	vec2 last = vec2(size.xy - ivec2(1));
	vec2 q = clamp(transformMmToPrescanPixel(p) / u_inputPixelPitch, vec2(0.0), last);
	ivec2 lower = ivec2(min(floor(q), max(last - vec2(1.0), vec2(0.0))));
	ivec2 upper = min(lower + ivec2(1), size.xy - ivec2(1));
	vec2 t = q - vec2(lower);
	// The nearest sample (halves up) decides whether the texel shows the frame.
	ivec2 nearest = ivec2(floor(q + vec2(0.5)));

	vec4 v00 = fetchSample(lower);
	vec4 v10 = fetchSample(ivec2(upper.x, lower.y));
	vec4 v01 = fetchSample(ivec2(lower.x, upper.y));
	vec4 v11 = fetchSample(upper);
	if (validity(nearest, fetchSample(nearest)) == 0.0)
	{
		o_value = vec4(u_outputMaskValue);
		return;
	}
	float c00 = validity(lower, v00);
	float c10 = validity(ivec2(upper.x, lower.y), v10);
	float c01 = validity(ivec2(lower.x, upper.y), v01);
	float c11 = validity(upper, v11);
	if (c00 + c10 + c01 + c11 == 4.0)
	{
		// Every neighbour valid: two steps along x, one along y (a constant stays exact).
		o_value = interpolate(interpolate(v00, v10, t.x), interpolate(v01, v11, t.x), t.y);
		return;
	}
	float w00 = (1.0 - t.x) * (1.0 - t.y) * c00;
	float w10 = t.x * (1.0 - t.y) * c10;
	float w01 = (1.0 - t.x) * t.y * c01;
	float w11 = t.x * t.y * c11;
	// Masked samples take no part: a zero weight alone would still carry a NaN through.
	vec4 sum = vec4(0.0);
	if (w00 > 0.0)
		sum += w00 * v00;
	if (w10 > 0.0)
		sum += w10 * v10;
	if (w01 > 0.0)
		sum += w01 * v01;
	if (w11 > 0.0)
		sum += w11 * v11;
	o_value = sum / (((w00 + w10) + w01) + w11);
}
