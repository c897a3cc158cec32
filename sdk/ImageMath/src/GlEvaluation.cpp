#include <velquari/ImageMath/GlEvaluation.h>

#include "Glsl.h"

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/ImageMath/NodeBases.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

namespace Velquari::ImageMath::internal
{
	namespace
	{
		constexpr const char* kCategory = "ImageMath";

		// Rounding and integer conversion of the CPU store: halves away from zero, NaN and values
		// beyond 32 bits become -2147483648, whose low bits are 0. Exact for every float: v - trunc(v)
		// is representable, where adding 0.5 first would round (0.49999997 to 1, 2^24 - 1 to 2^24).
		constexpr const char* kRoundFunctions = R"(int roundAway(float v)
{
	float r = trunc(v);
	precise float fraction = abs(v - r);
	if (fraction >= 0.5)
		r += sign(v);
	return (isnan(r) || abs(r) >= 2147483648.0) ? int(0x80000000u) : int(r);
}
ivec4 roundAway(vec4 v)
{
	return ivec4(roundAway(v.x), roundAway(v.y), roundAway(v.z), roundAway(v.w));
}
)";

		// The half float nearest to a float, as a float that the store converts exactly: ties to even,
		// infinite from 65520 on (half of the last ulp above 65504), NaN kept; the CPU store's rule.
		constexpr const char* kHalfFunctions = R"(float nearestHalf(float v)
{
	float a = abs(v);
	if (isnan(v) || isinf(v))
		return v;
	if (a >= 65520.0)
		return v > 0.0 ? uintBitsToFloat(0x7f800000u) : uintBitsToFloat(0xff800000u);
	// The ulp of half floats at a: 2^(e - 10) for a in [2^e, 2^(e + 1)), 2^-24 below 2^-14.
	int e = max(int((floatBitsToUint(a) >> 23) & 0xffu) - 127, -14);
	precise float units = roundEven(ldexp(v, 10 - e));
	return ldexp(units, e - 10);
}
vec4 nearestHalf(vec4 v)
{
	return vec4(nearestHalf(v.x), nearestHalf(v.y), nearestHalf(v.z), nearestHalf(v.w));
}
)";

		// max and min of an expression keep the left operand on ties and whenever a comparison involves
		// NaN, as the CPU evaluation does; GLSL leaves NaN in its built-ins undefined. `precise` keeps
		// the compiler from turning the selections back into those built-ins.
		constexpr const char* kLeftWinsMinMax = R"(vec4 leftWinsMax(vec4 a, vec4 b)
{
	precise vec4 r = mix(a, b, lessThan(a, b));
	return r;
}
vec4 leftWinsMin(vec4 a, vec4 b)
{
	precise vec4 r = mix(a, b, lessThan(b, a));
	return r;
}
#define max(a, b) leftWinsMax(a, b)
#define min(a, b) leftWinsMin(a, b)
)";

		/// The value stored for `value` (a vec4 text) in an image of `pixelType`: the low bits of the
		/// rounded integer for integer types.
		std::string storedValue(int pixelType)
		{
			switch (pixelType)
			{
				case PixelType::Int8: return "(roundAway(value) << 24) >> 24";
				case PixelType::Int16: return "(roundAway(value) << 16) >> 16";
				case PixelType::UInt8: return "uvec4(roundAway(value)) & uvec4(0xffu)";
				case PixelType::UInt16: return "uvec4(roundAway(value)) & uvec4(0xffffu)";
				case PixelType::HalfFloat: return "nearestHalf(value)";
				default: return "value";
			}
		}

		void collectLeafReasons(const GlExprInterface& node, std::string& reason)
		{
			if (!reason.empty())
				return;
			if (const auto* leaf = dynamic_cast<const ArrayGlBase*>(&node))
				reason = leaf->glUnreadableReason();
			for (const GlExprInterface* child : node.children())
				collectLeafReasons(*child, reason);
		}

		/// Programs by source, compiled once; each is used by one thread at a time.
		struct CachedProgram
		{
			std::mutex mutex;
			std::unique_ptr<GL::Program> program;
			std::string error;
		};

		std::shared_ptr<CachedProgram> programFor(const std::string& source)
		{
			// Kept for the life of the process, like the GL objects of the context manager.
			static auto* mutex = new std::mutex;
			static auto* programs = new std::map<std::string, std::shared_ptr<CachedProgram>>;
			std::lock_guard<std::mutex> lock(*mutex);
			std::shared_ptr<CachedProgram>& entry = (*programs)[source];
			if (!entry)
			{
				entry = std::make_shared<CachedProgram>();
				try
				{
					entry->program = GL::Program::createCompute(source);
				}
				catch (const std::exception& e)
				{
					entry->error = e.what();
				}
			}
			return entry;
		}
	}

	WorkGroup workGroupFor(const ImageDescriptor& output)
	{
		WorkGroup group;
		while (group.x < 128 && group.x < output.width)
			group.x *= 2;
		group.y = kWorkGroupInvocations / group.x;
		return group;
	}

	std::string computeShaderSource(const GlExprInterface& root, const ImageDescriptor& output, bool rawOutput)
	{
		tagAndAssignNamesHelper(root, "");
		std::string uniforms;
		std::string variables;
		root.getUniformDefinitionList(uniforms, {}, "");
		root.getVariableDefinitionList(variables, {}, "");
		const std::string value = root.evalString(false);

		std::string mapping;
		if (!rawOutput && output.hasShiftOrScale())
			mapping = fmt::format("\tvalue = (value + {}) * {};\n", glsl::floatLiteral(float(output.shift)),
			                      glsl::floatLiteral(float(output.scale)));
		const bool integer = !glsl::imageTypePrefix(output.pixelType).empty();
		const WorkGroup group = workGroupFor(output);
		return fmt::format(
		    "#version 450\n"
		    "layout(local_size_x = {}, local_size_y = {}, local_size_z = 1) in;\n"
		    "layout({}) writeonly uniform {} u_output;\n"
		    "uniform ivec3 u_extent;\n"
		    "{}{}{}{}"
		    "void main()\n{{\n"
		    "\tivec3 pos = ivec3(gl_GlobalInvocationID);\n"
		    "\tif (any(greaterThanEqual(pos, u_extent)))\n\t\treturn;\n"
		    "{}"
		    "\tvec4 value = vec4({});\n"
		    "{}"
		    "\timageStore(u_output, {}, {});\n"
		    "}}\n",
		    group.x, group.y, glsl::imageFormat(output.pixelType, output.channels), glsl::imageType(output), uniforms,
		    integer ? kRoundFunctions : "", output.pixelType == PixelType::HalfFloat ? kHalfFunctions : "", kLeftWinsMinMax,
		    variables, value, mapping, output.slices > 1 ? "pos" : "pos.xy",
		    storedValue(output.pixelType));
	}

	std::string glDeclineReason(const GlExprInterface& root, const ImageDescriptor& output)
	{
		if (root.exprInterface().deviceStrategy() == DeviceStrategy::CpuOnly)
			return "the expression's device strategy is 0";
		if (output.width < 1 || output.height < 1 || output.slices < 1)
			return "the output image is empty";
		// 32-bit integers lose precision in single-precision arithmetic: the CPU evaluates them.
		if (output.pixelType == PixelType::Int32 || output.pixelType == PixelType::UInt32 ||
		    glsl::imageFormat(output.pixelType, output.channels).empty())
			return fmt::format("the output (pixel type {}, {} channels) has no image-unit format", output.pixelType,
			                   output.channels);
		// Images past the texture limits (3-D textures of llvmpipe stop at 2048 texels per axis) are
		// the CPU's, as they would be for every frame of a stream: no warning.
		if (GL::ContextManager::hasCurrent() && !GL::Image::withinLimits(output))
			return fmt::format("the output ({} x {} x {}) exceeds the GL texture limits", output.width, output.height,
			                   output.slices);
		std::string reason;
		collectLeafReasons(root, reason);
		return reason;
	}

	bool assignGl(SharedImage& output, bool rawValues, const GlExprInterface& root)
	{
		if (!GL::ContextManager::hasCurrent())
			return false;
		const ImageDescriptor descriptor = output.descriptor();
		if (!glDeclineReason(root, descriptor).empty())
			return false;
		try
		{
			const std::string source = computeShaderSource(root, descriptor, rawValues);
			const std::shared_ptr<CachedProgram> entry = programFor(source);
			if (!entry->program)
			{
				Log::write(Log::Warning, kCategory, "The GL program of an expression does not build; evaluating on the CPU: {}",
				           entry->error);
				return false;
			}
			std::lock_guard<std::mutex> lock(entry->mutex);
			GL::Program& program = *entry->program;
			auto texture = output.representation<GL::TextureRepresentation>();
			if (!texture)
				texture = std::make_shared<GL::TextureRepresentation>(std::make_shared<GL::Image>(descriptor));
			program.setArgument("u_extent", Eigen::Vector3i(descriptor.width, descriptor.height, descriptor.slices));
			root.setArguments(program, {}, "");
			program.bindImage("u_output", *texture->image(), GL::Access::WriteOnly);
			const WorkGroup group = workGroupFor(descriptor);
			program.dispatchCompute((descriptor.width + group.x - 1) / group.x, (descriptor.height + group.y - 1) / group.y,
			                        descriptor.slices);
			GL::memoryBarrier(GL::Barrier::All);
			program.unbindImages();
			output.assign(texture);
			return true;
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Warning, kCategory, "GL evaluation of an expression failed; evaluating on the CPU: {}", e.what());
			return false;
		}
	}
}
