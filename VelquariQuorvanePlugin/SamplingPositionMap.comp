// SamplingPositionMap.comp: the position of every pixel of a pre-scan (beamformed) image.
//
// For each pixel (x, y) of the image bound as u_samplePositionMap it writes the point of the
// output frame that the pixel stands for, in millimetres of the frame geometry's coordinate
// system: the probe frame (x lateral, y depth, origin at the centre of the probe face), shifted
// by the geometry's offset in image coordinates (0 for the acquisitions' geometries). Pixel centres are sampled: the normalised frame point
// of pixel (x, y) of a W x H image is u = (x + 0.5) / W, v = (y + 0.5) / H, u from the left to the
// right edge of the frame, v from the probe face (0) to the frame depth (1) - the same rows as
// the line map built on the CPU.
//
// Inputs
//   #include "transform"  the frame geometry's transform: the shared transform functions and the
//                         uniforms of the geometry, set by the host under the name "transform":
//                           transform.type    int   frame-geometry type (0 linear, 1 convex steered,
//                                                   2 sector, 3 convex)
//                           transform.params  vec4  packed parameters (mm, rad)
//                           transform.offset  vec2  offset applied in image coordinates (mm)
//                         and `vec2 transformNormalizedToMm(vec2 uv)`.
// Output
//   u_samplePositionMap   image2D rg32f, write-only, bound by name on an image unit of its own:
//                         channel 0 = x (mm), channel 1 = y (mm). Invocations outside the image
//                         write nothing.
// Work groups of 8 x 8 invocations; dispatch ceil(W / 8) x ceil(H / 8) x 1 groups.
#version 450 core

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "transform"

layout(rg32f) uniform writeonly image2D u_samplePositionMap;

void main()
{
	ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
	ivec2 size = imageSize(u_samplePositionMap);
	if (pixel.x >= size.x || pixel.y >= size.y)
		return;
	vec2 uv = (vec2(pixel) + vec2(0.5)) / vec2(size);
	imageStore(u_samplePositionMap, pixel, vec4(transformNormalizedToMm(uv), 0.0, 0.0));
}
