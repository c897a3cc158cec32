#pragma once

#include <velquari/ImageMath/ExprInterface.h>

#include <string>

namespace Velquari
{
	class SharedImage;
}

namespace Velquari::ImageMath::internal
{
	/// Invocations per work group of the evaluator's programs.
	constexpr int kWorkGroupInvocations = 256;

	/// The work group of a program writing `output`: kWorkGroupInvocations invocations in rows as wide
	/// as the output's (a power of two, at most 128). A software renderer stores neighbouring texels
	/// of a row fastest (a noise program over a channel-data frame takes 14 % less CPU than in 8 x 8
	/// groups, a scaled add 45 % less), and narrow outputs still fill their groups.
	struct WorkGroup
	{
		int x = 1;
		int y = kWorkGroupInvocations;
	};
	WorkGroup workGroupFor(const ImageDescriptor& output);

	/// The GLSL compute program that evaluates `root` into an output image of `output`'s shape: one
	/// invocation per pixel in work groups of `workGroupFor(output)`, the value mapped with `originalToStorage` unless
	/// `rawOutput`; like the CPU evaluation, integers rounded half away from zero (exactly for every
	/// float) with their low bits stored, NaN and values beyond 32 bits as -2147483648, half floats
	/// rounded to nearest, ties to even, infinite from 65520 on; max and min keep their left operand on
	/// ties and with NaN. Names the tree (a naming pass with an empty prefix). Uniforms: the output
	/// image "u_output", its extents "u_extent".
	std::string computeShaderSource(const GlExprInterface& root, const ImageDescriptor& output, bool rawOutput);

	/// Why the GL evaluator declines `root` into an output of `output`'s shape; empty when it can run it.
	/// With a current context, images (output or leaves) beyond its texture limits are declined.
	std::string glDeclineReason(const GlExprInterface& root, const ImageDescriptor& output);

	/// Evaluates `root` into `output` with a GL compute program in the calling thread's current context
	/// and makes the texture copy the image's newest (other copies dropped). Programs are compiled once
	/// per source and kept. Returns false, leaving `output` untouched, when no context is current, the
	/// tree's device strategy is 0, a leaf or the output has no image-unit format or lies beyond the
	/// texture limits, or the program does not compile or link (logged under "ImageMath"): the CPU
	/// evaluation then runs. Leaves that the program does not read (their uniform dropped) are not bound.
	bool assignGl(SharedImage& output, bool rawValues, const GlExprInterface& root);
}
