/*
 * Runs a fragment shader once per texel of a target image, one full-viewport triangle per slice
 * drawn into a framebuffer made for the call. setImage checks each input's sampler type, gives it
 * a texture unit and records it in m_inputs. compute sets those units again, binds the textures,
 * and draws every slice under a guard that saves and restores the context state it changes.
 * Integer inputs and targets go through float copies made by a TexelConverter, which is created on
 * first need. Compilation goes through Program, now or later when DeferCompilation is passed.
 */
#include <velquari/GL/ImageProgram.h>

#include <velquari/Core/Resource.h>
#include <velquari/GL/Image.h>
#include <velquari/Lib/PixelType.h>

#include "CurrentContext.h"
#include "GlslTypes.h"
#include "Messages.h"
#include "TexelConverter.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Velquari::GL
{
	namespace
	{
		// One triangle covering the viewport; v_texCoord runs over [0, 1] across it, so each
		// fragment receives the texture coordinates of its texel's centre. z is the slice's.
		const char* const kVertexSource = R"glsl(#version 450 core
uniform float u_imageProgramSliceCoord;
out vec3 v_texCoord;

void main()
{
	vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
	v_texCoord = vec3(corner, u_imageProgramSliceCoord);
	gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)glsl";

		// Spells the two sampler types setImage can expect; any other type gets
		// detail::glslTypeName's name for the error message.
		const char* samplerName(unsigned int type)
		{
			return type == GL_SAMPLER_2D ? "sampler2D" : (type == GL_SAMPLER_3D ? "sampler3D" : detail::glslTypeName(type));
		}

		// Throws when Resource::get has no bytes for the path; otherwise the bytes become the
		// shader text unchanged.
		std::string loadShader(const std::string& path)
		{
			const std::optional<ByteBuffer> bytes = Resource::get(path);
			if (!bytes)
				throw std::runtime_error(fmt::format(messages::missingShader, path));
			return std::string(bytes->begin(), bytes->end());
		}

		/// The context state that rendering changes, restored when the guard goes.
		class RenderStateGuard
		{
		public:
			// Records the bindings and the enabled capabilities, then disables each capability,
			// since blending, depth, stencil, scissor or culling could change or drop the drawn
			// texels and rasterizer discard would drop them all.
			RenderStateGuard()
			{
				glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_framebuffer);
				glGetIntegerv(GL_VIEWPORT, m_viewport);
				glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_vertexArray);
				glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
				for (std::size_t i = 0; i < std::size(kCapabilities); ++i)
				{
					m_enabled[i] = glIsEnabled(kCapabilities[i]);
					glDisable(kCapabilities[i]);
				}
			}
			// The constructor left every capability disabled, so re-enabling those that were on
			// restores all six; program, vertex array, viewport and framebuffer go back to their
			// saved values.
			~RenderStateGuard()
			{
				for (std::size_t i = 0; i < std::size(kCapabilities); ++i)
					if (m_enabled[i])
						glEnable(kCapabilities[i]);
				glUseProgram(GLuint(m_program));
				glBindVertexArray(GLuint(m_vertexArray));
				glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
				glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(m_framebuffer));
			}
			RenderStateGuard(const RenderStateGuard&) = delete;
			RenderStateGuard& operator=(const RenderStateGuard&) = delete;

		private:
			static constexpr GLenum kCapabilities[] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_SCISSOR_TEST,
			                                           GL_CULL_FACE, GL_RASTERIZER_DISCARD};
			GLint m_framebuffer = 0;
			GLint m_viewport[4] = {};
			GLint m_vertexArray = 0;
			GLint m_program = 0;
			// Indexed like kCapabilities: m_enabled[i] says whether kCapabilities[i] was on.
			GLboolean m_enabled[std::size(kCapabilities)] = {};
		};

		/// A framebuffer and a vertex array of the current context (neither is shared between
		/// contexts), deleted with the object.
		class RenderTargets
		{
		public:
			// Created with direct-state-access calls, so nothing is bound here; the destructor
			// deletes them in reverse order.
			RenderTargets()
			{
				glCreateFramebuffers(1, &m_framebuffer);
				glCreateVertexArrays(1, &m_vertexArray);
			}
			~RenderTargets()
			{
				glDeleteVertexArrays(1, &m_vertexArray);
				glDeleteFramebuffers(1, &m_framebuffer);
			}
			RenderTargets(const RenderTargets&) = delete;
			RenderTargets& operator=(const RenderTargets&) = delete;

			GLuint framebuffer() const { return m_framebuffer; }
			GLuint vertexArray() const { return m_vertexArray; }

		private:
			GLuint m_framebuffer = 0;
			GLuint m_vertexArray = 0;
		};

		/// Draws the triangle into every slice of `target` with `program` in use.
		void renderSlices(GLuint program, const Image& target)
		{
			// Both objects belong to this call and are deleted on return, after every draw has
			// been issued.
			RenderTargets objects;
			const ImageDescriptor& d = target.descriptor();
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, objects.framebuffer());
			glNamedFramebufferDrawBuffer(objects.framebuffer(), GL_COLOR_ATTACHMENT0);
			glBindVertexArray(objects.vertexArray());
			// Matching the viewport to the target's width and height gives one fragment per texel.
			glViewport(0, 0, d.width, d.height);
			glUseProgram(program);
			// -1 when the shader does not use the slice uniform, in which case the per-slice write
			// is skipped.
			const GLint sliceCoord = glGetUniformLocation(program, "u_imageProgramSliceCoord");
			for (int z = 0; z < d.slices; ++z)
			{
				// A layered target gets slice z attached at level 0; any other target gets its
				// level 0 attached whole on each pass.
				if (target.isLayered())
					glNamedFramebufferTextureLayer(objects.framebuffer(), GL_COLOR_ATTACHMENT0, target.id(), 0, z);
				else
					glNamedFramebufferTexture(objects.framebuffer(), GL_COLOR_ATTACHMENT0, target.id(), 0);
				// Checked for each slice before drawing; the error carries the internal format and
				// the status, both in hex.
				const GLenum status = glCheckNamedFramebufferStatus(objects.framebuffer(), GL_DRAW_FRAMEBUFFER);
				if (status != GL_FRAMEBUFFER_COMPLETE)
					throw std::runtime_error(
					    fmt::format(messages::incompleteFramebuffer, target.format().internalFormat, status));
				if (sliceCoord >= 0)
					glProgramUniform1f(program, sliceCoord, (float(z) + 0.5f) / float(d.slices));
				// Vertex IDs 0, 1, 2 give corners (0,0), (2,0), (0,2), i.e. clip positions
				// (-1,-1), (3,-1), (-1,3), which cover the viewport; no vertex buffer is read, yet
				// a core profile still needs a vertex array bound.
				glDrawArrays(GL_TRIANGLES, 0, 3);
			}
		}
	}

	// The fragment stage comes from source.text and the vertex stage is always kVertexSource;
	// without DeferCompilation this compiles now and throws on failure.
	ImageProgram::ImageProgram(Source source, const std::string& defines, int flags)
	    : Program(std::move(source.text), defines, kVertexSource)
	{
		if (!(flags & DeferCompilation))
			compile();
	}

	ImageProgram::ImageProgram(const std::string& shaderPath, const std::string& defines, int flags)
	    : ImageProgram(Source{loadShader(shaderPath)}, defines, flags)
	{
	}

	// Same as the path constructor, but with the shader text passed directly.
	std::unique_ptr<ImageProgram> ImageProgram::fromSource(const std::string& source, const std::string& defines,
	                                                       int flags)
	{
		return std::unique_ptr<ImageProgram>(new ImageProgram(Source{source}, defines, flags));
	}

	ImageProgram::~ImageProgram() = default;

	// Returns false and changes nothing when the uniform is not active. A layered image needs
	// sampler3D and any other image sampler2D; a mismatch throws. Only the image's address is kept
	// and compute reads through it, so the image must stay alive until it is replaced or
	// clearImages is called.
	bool ImageProgram::setImage(const std::string& name, const Image& image)
	{
		unsigned int type = 0;
		if (activeLocation(name, &type) < 0)
			return false;
		const unsigned int expected = image.isLayered() ? GL_SAMPLER_3D : GL_SAMPLER_2D;
		if (type != expected)
			throw std::invalid_argument(fmt::format(messages::wrongSampler, name, samplerName(type),
			                                        image.isLayered() ? "sampler3D" : "sampler2D",
			                                        image.descriptor().slices));
		const auto existing = m_inputs.find(name);
		// A name already present keeps its unit; a new one takes the count of inputs, so with a on
		// 0 and b on 1, adding c gives unit 2.
		const int unit = existing != m_inputs.end() ? existing->second.unit : int(m_inputs.size());
		m_inputs[name] = Input{&image, unit};
		setArgument(name, unit);
		return true;
	}

	// Forgets the inputs only; the sampler uniforms keep the unit values last written.
	void ImageProgram::clearImages() { m_inputs.clear(); }

	void ImageProgram::compute(Image& target)
	{
		detail::requireCurrentContext("GL::ImageProgram::compute");
		// Rejected before any GL work, since three-channel images cannot be rendered into.
		if (target.descriptor().channels == 3)
			throw std::invalid_argument(messages::threeChannelTarget);
		// id() compiles first if anything changed, so the unit loop below writes to the current
		// program object.
		const GLuint program = id();
		// A recompilation since `setImage` made a new program object: its samplers need their units again.
		for (const auto& [name, input] : m_inputs)
			setArgument(name, input.unit);

		// Integer images are read and written through float copies.
		std::vector<std::unique_ptr<Image>> floatInputs;
		// (unit, texture) pairs, collected before the guard so converting inputs happens outside
		// the saved state.
		std::vector<std::pair<int, GLuint>> units;
		for (const auto& [name, input] : m_inputs)
		{
			GLuint texture = input.image->id();
			if (detail::isIntegerFormat(input.image->format()))
			{
				if (!m_converter)
					m_converter = std::make_unique<detail::TexelConverter>();
				// The float copy stays alive in floatInputs until compute returns, which is after
				// the draw that samples it.
				floatInputs.push_back(m_converter->toFloat(*input.image));
				texture = floatInputs.back()->id();
			}
			units.emplace_back(input.unit, texture);
		}
		std::unique_ptr<Image> floatTarget;
		if (detail::isIntegerFormat(target.format()))
		{
			if (!m_converter)
				m_converter = std::make_unique<detail::TexelConverter>();
			// Same extents and channels as the target, but float pixels; the shader renders into
			// this and toInteger copies it back into target.
			ImageDescriptor descriptor = target.descriptor();
			descriptor.pixelType = PixelType::Float;
			floatTarget = std::make_unique<Image>(descriptor);
		}

		{
			// The inner scope ends the guard, restoring the caller's state, before the integer
			// conversion runs.
			RenderStateGuard state;
			for (const auto& [unit, texture] : units)
				glBindTextureUnit(GLuint(unit), texture);
			renderSlices(program, floatTarget ? *floatTarget : target);
			// Every unit used is reset to texture 0 so no input stays bound after the draw.
			for (const auto& unitTexture : units)
				glBindTextureUnit(GLuint(unitTexture.first), 0);
		}
		if (floatTarget)
			m_converter->toInteger(*floatTarget, target);
	}
}
