#pragma once

#include <velquari/GL/Program.h>

#include <map>
#include <memory>
#include <string>

namespace Velquari::GL
{
	class Image;
	namespace detail
	{
		class TexelConverter;
	}

	/// A fragment program that computes every texel of a GL image (the target of `compute`).
	///
	/// The fragment shader receives `in vec3 v_texCoord`: the texture coordinates of the centre of
	/// the texel it computes, ((x + 0.5) / width, (y + 0.5) / height, (z + 0.5) / slices), and
	/// writes the texel's channels to the `vec4` output at location 0 (the first channels of it).
	/// Input images are read through float samplers (`setImage`), whatever their pixel type, so
	/// one shader text serves integer and float images:
	/// - integer images (int8 ... uint32) are copied into float textures holding their values;
	/// - integer targets receive the outputs rounded to the nearest integer (halves away from
	///   zero) and clamped to the pixel type's range, NaN as 0; float and half-float targets
	///   receive them as they are (NaN stays NaN), normalised targets clamped to their range.
	/// Defines and includes work as in `Program`; the vertex stage is the program's own.
	///
	/// One thread at a time uses a program, with a current context (std::logic_error otherwise).
	class ImageProgram : public Program
	{
	public:
		/// The program of the fragment shader that the resource system serves under `shaderPath`
		/// ("<repository>/<name>"), compiled now or on first use as `flags` says. Throws
		/// std::runtime_error when no repository serves it, and as `Program::createCompute` when an
		/// immediate compilation fails.
		explicit ImageProgram(const std::string& shaderPath, const std::string& defines = {}, int flags = CompileNow);

		/// The program of the fragment shader `source`.
		static std::unique_ptr<ImageProgram> fromSource(const std::string& source, const std::string& defines = {},
		                                                int flags = CompileNow);

		~ImageProgram();

		/// Reads `image` through the sampler uniform `name` (sampler2D for an image of one slice,
		/// sampler3D for more) in the following `compute` calls, on a texture unit of its own.
		/// The image is not owned: it must live until the last `compute` that reads it. Returns
		/// false when the program has no active uniform `name`; throws std::invalid_argument when
		/// the uniform is not the float sampler of the image's dimension.
		bool setImage(const std::string& name, const Image& image);
		/// Forgets the images set with `setImage`.
		void clearImages();

		/// Renders every texel of `target` (all slices) with this program and the images set.
		/// Afterwards the target's texels are visible to every later command of this context.
		/// Throws std::invalid_argument for a three-channel target (not renderable) and
		/// std::runtime_error when the driver refuses to render into it.
		void compute(Image& target);

	private:
		struct Source
		{
			std::string text;
		};
		ImageProgram(Source source, const std::string& defines, int flags);

		struct Input
		{
			const Image* image = nullptr;
			int unit = 0;
		};
		std::map<std::string, Input> m_inputs;
		/// Copies between integer and float textures, made on first need.
		std::unique_ptr<detail::TexelConverter> m_converter;
	};
}
