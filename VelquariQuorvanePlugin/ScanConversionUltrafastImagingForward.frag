// ScanConversionUltrafastImagingForward.frag: forward scan conversion of pre-scan frames.
//
// Run by the host's GL::ImageProgram over every texel of the scan-converted image. For each texel
// it finds the point of the frame that the texel's centre shows, reads the pre-scan (beamformed)
// image at the nearest pixel and writes that pixel's value; texels off the frame, and pixels the
// input's mask marks invalid, get u_outputMaskValue in every channel. Images of several slices
// (MULTIPLE_IMAGES) are converted slice by slice.
//
// Inputs
//   v_texCoord              vec3   texture coordinates of the texel's centre (host's vertex stage)
//   u_textureToImageMatrix  dmat4  texture coordinates -> image coordinates (mm) of the output
//                                  image, which is centred on the origin
//   #include "transform"           the output frame geometry's transform in image coordinates:
//                                  transformMmToNormalized(vec2 p) (frame point (u, v), in
//                                  [0, 1]^2 on the frame) and transformMmToPrescanPixel(vec2 p)
//                                  (pixel of the pre-scan image, whose pixel centres span the frame
//                                  from edge to edge)
//   #include "mask"                the input's mask: float maskValue(ivec3 pixel, vec4 value), the
//                                  pixel valid when above 0
//   u_prescanInput          sampler2D (sampler3D with MULTIPLE_IMAGES): the pre-scan image, read
//                                  texel by texel (no filtering)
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
uniform float u_outputMaskValue;

layout(location = 0) out vec4 o_value;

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

	ivec3 size = ivec3(textureSize(u_prescanInput, 0).xy, 1);
	// Nearest pixel, halves rounded up; pixels beyond a smaller texture are clamped to its edge.
	ivec2 nearest = clamp(ivec2(floor(transformMmToPrescanPixel(p) + vec2(0.5))), ivec2(0), size.xy - ivec2(1));
#ifdef MULTIPLE_IMAGES
	size.z = textureSize(u_prescanInput, 0).z;
	ivec3 pixel = ivec3(nearest, clamp(int(v_texCoord.z * float(size.z)), 0, size.z - 1));
	vec4 value = texelFetch(u_prescanInput, pixel, 0);
#else
	ivec3 pixel = ivec3(nearest, 0);
	vec4 value = texelFetch(u_prescanInput, nearest, 0);
#endif
	o_value = maskValue(pixel, value) > 0.0 ? value : vec4(u_outputMaskValue);
}
