/*
 * Converts texels between integer and float images with one compute shader template specialized by
 * defines. run builds the define block from the images' layering and sample types, compiles each
 * distinct block once into m_programs, binds the source as a sampler and the target as a
 * write-only image, dispatches 8x8 groups over the target and ends with a full memory barrier.
 */
#include "TexelConverter.h"

#include "Messages.h"

#include <velquari/GL/Functions.h>
#include <velquari/Lib/PixelType.h>

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace Velquari::GL::detail
{
	namespace
	{
		// SOURCE: the sampler type of the source texture, TARGET: the image type of the target,
		// STORED: the vector type imageStore takes for it; LAYERED for 3-D textures; ROUND for
		// integer targets, whose range u_low..u_high the host sets.
		const char* const kConversionSource = R"glsl(#version 450 core
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

uniform SOURCE u_source;
writeonly uniform TARGET u_target;
uniform vec4 u_low;
uniform vec4 u_high;

void main()
{
	ivec3 p = ivec3(gl_GlobalInvocationID);
#ifdef LAYERED
	ivec3 at = p;
	if (any(greaterThanEqual(at, imageSize(u_target))))
		return;
#else
	ivec2 at = p.xy;
	if (any(greaterThanEqual(at, imageSize(u_target))))
		return;
#endif
	vec4 v = vec4(texelFetch(u_source, at, 0));
#ifdef ROUND
	v = mix(v, vec4(0.0), isnan(v));
	// Halves away from zero, exactly for every float (adding 0.5 first would round 0.49999997 up).
	vec4 t = trunc(v);
	precise vec4 fraction = abs(v - t);
	v = clamp(t + mix(vec4(0.0), sign(v), greaterThanEqual(fraction, vec4(0.5))), u_low, u_high);
#endif
	imageStore(u_target, at, STORED(v));
}
)glsl";

		// Must match local_size_x and local_size_y in the shader, since the dispatch divides the
		// target size by it.
		constexpr int kGroupSize = 8;
		constexpr int kSourceUnit = 0;

		bool isUnsigned(int pixelType)
		{
			return pixelType == PixelType::UInt8 || pixelType == PixelType::UInt16 || pixelType == PixelType::UInt32;
		}

		/// The prefix of sampler and image types for the image's samples: "", "i" or "u".
		const char* typePrefix(const Image& image)
		{
			if (!isIntegerFormat(image.format()))
				return "";
			// Integer formats are sampled through isampler or usampler; any pixel type other than
			// UInt8, UInt16 and UInt32 counts as signed.
			return isUnsigned(image.descriptor().pixelType) ? "u" : "i";
		}

		/// The range of the integer pixel type as floats that convert back without overflow.
		std::pair<float, float> integerRange(int pixelType)
		{
			// Upper bounds use the largest float below 2^31 and 2^32, because those powers
			// themselves overflow on conversion back; nextafter(2^31, 0) is 2147483520. The
			// default branch covers UInt32.
			switch (pixelType)
			{
				case PixelType::Int8: return {-128.0f, 127.0f};
				case PixelType::UInt8: return {0.0f, 255.0f};
				case PixelType::Int16: return {-32768.0f, 32767.0f};
				case PixelType::UInt16: return {0.0f, 65535.0f};
				case PixelType::Int32: return {-2147483648.0f, std::nextafter(2147483648.0f, 0.0f)};
				default: return {0.0f, std::nextafter(4294967296.0f, 0.0f)};
			}
		}

		void checkChannels(const Image& image)
		{
			// Three-channel formats are not image-unit compatible, so imageStore cannot write
			// them.
			if (image.descriptor().channels == 3)
				throw std::invalid_argument(messages::threeChannelConversion);
		}
	}

	bool isIntegerFormat(const TextureFormat& format)
	{
		return format.format == GL_RED_INTEGER || format.format == GL_RG_INTEGER || format.format == GL_RGB_INTEGER ||
		       format.format == GL_RGBA_INTEGER;
	}

	std::unique_ptr<Image> TexelConverter::toFloat(const Image& source)
	{
		// Checking the source suffices because the float target copies its descriptor and thus its
		// channel count.
		checkChannels(source);
		ImageDescriptor descriptor = source.descriptor();
		descriptor.pixelType = PixelType::Float;
		auto target = std::make_unique<Image>(descriptor);
		run(source, *target, "#define STORED vec4\n");
		return target;
	}

	void TexelConverter::toInteger(const Image& source, Image& target)
	{
		checkChannels(target);
		const std::string prefix = typePrefix(target);
		run(source, target, fmt::format("#define ROUND\n#define STORED {}vec4\n", prefix));
	}

	void TexelConverter::run(const Image& source, Image& target, const std::string& stored)
	{
		const bool layered = target.isLayered();
		const char* dimension = layered ? "3D" : "2D";
		const std::string defines = fmt::format("{}#define SOURCE {}sampler{}\n#define TARGET {}image{}\n{}",
		                                        layered ? "#define LAYERED\n" : "", typePrefix(source), dimension,
		                                        typePrefix(target), dimension, stored);
		// The define block is the cache key, so each combination of layering, sample types and
		// rounding compiles once per converter.
		std::unique_ptr<Program>& program = m_programs[defines];
		if (!program)
			program = Program::createCompute(kConversionSource, defines);

		// The range is set on every run but read only under ROUND; for a float target the default
		// branch supplies a range the shader ignores.
		const auto [low, high] = integerRange(target.descriptor().pixelType);
		program->setArgument("u_low", Eigen::Vector4f::Constant(low).eval());
		program->setArgument("u_high", Eigen::Vector4f::Constant(high).eval());
		glBindTextureUnit(kSourceUnit, source.id());
		program->setArgument("u_source", kSourceUnit);
		program->bindImage("u_target", target, Access::WriteOnly);
		const ImageDescriptor& d = target.descriptor();
		// Rounds up so edges are covered: width 100 gives 13 groups, 104 invocations, and the
		// shader returns early for the 4 columns past the image; z launches one group layer per
		// slice.
		program->dispatchCompute((d.width + kGroupSize - 1) / kGroupSize, (d.height + kGroupSize - 1) / kGroupSize,
		                         d.slices);
		program->unbindImages();
		glBindTextureUnit(kSourceUnit, 0);
		// Makes the image writes visible to every later command, whatever path reads them.
		memoryBarrier(Barrier::All);
	}
}
