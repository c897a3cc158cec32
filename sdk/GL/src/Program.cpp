/*
 * Builds and manages a GL program: a compute shader alone, or a fragment shader linked with a
 * given vertex shader, from a source composed with defines and named include definitions. Changing
 * defines or includes only marks m_dirty, and compile() rebuilds when dirty; id, activeLocation,
 * workGroupSize, bindStorageBlock and dispatchCompute call it first, so queries and writes go to
 * the current object. A rebuild refreshes m_uniformTypes, the cache of uniform types by location
 * that argument setters check against, and forgets the image-uniform and storage-block bindings.
 * m_enabled keeps the program in use across rebuilds. The old object is deleted only once a new
 * one has linked.
 */
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>
#include <velquari/GL/ShaderStorageBuffer.h>

#include "CurrentContext.h"
#include "GlslTypes.h"
#include "Messages.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Velquari::GL
{
	namespace
	{
		// GL_INFO_LOG_LENGTH counts the terminating null; max(length, 1) keeps the buffer
		// non-empty when there is no log, and the resize drops the null, so a reported length of
		// 12 gives 11 characters and 0 gives an empty string.
		std::string shaderInfoLog(GLuint shader)
		{
			GLint length = 0;
			glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
			std::string log(std::size_t(std::max(length, 1)), '\0');
			glGetShaderInfoLog(shader, GLsizei(log.size()), nullptr, log.data());
			log.resize(std::char_traits<char>::length(log.c_str()));
			return log;
		}

		// Same steps as shaderInfoLog, for a program's link log.
		std::string programInfoLog(GLuint program)
		{
			GLint length = 0;
			glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
			std::string log(std::size_t(std::max(length, 1)), '\0');
			glGetProgramInfoLog(program, GLsizei(log.size()), nullptr, log.data());
			log.resize(std::char_traits<char>::length(log.c_str()));
			return log;
		}

		/// "0 source, 1 name, ...": how to read the source-string numbers of the info log.
		std::string sourceLegend(const std::vector<std::string>& names)
		{
			std::string legend;
			for (std::size_t i = 0; i < names.size(); ++i)
				legend += fmt::format("{}{} {}", i ? ", " : "", i, names[i]);
			return legend;
		}

		/// GLSL types by location of the program's active uniforms outside blocks.
		std::map<int, unsigned int> activeUniformTypes(GLuint program)
		{
			// Array uniforms take consecutive locations, so each element is mapped: float u[3] at
			// location 5 fills 5, 6 and 7 with GL_FLOAT. Members of uniform blocks have location
			// -1 and are skipped, which makes activeLocation refuse them.
			std::map<int, unsigned int> types;
			GLint count = 0;
			glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
			const GLenum properties[] = {GL_TYPE, GL_ARRAY_SIZE, GL_LOCATION};
			for (GLint i = 0; i < count; ++i)
			{
				GLint values[3] = {};
				glGetProgramResourceiv(program, GL_UNIFORM, GLuint(i), 3, properties, 3, nullptr, values);
				if (values[2] < 0)
					continue;
				for (GLint element = 0; element < std::max(values[1], 1); ++element)
					types[values[2] + element] = unsigned(values[0]);
			}
			return types;
		}

		// Any type other than compute or fragment is reported as "vertex".
		const char* stageName(GLenum type)
		{
			return type == GL_COMPUTE_SHADER ? "compute" : (type == GL_FRAGMENT_SHADER ? "fragment" : "vertex");
		}

		/// A compiled shader object; throws with the info log when compilation fails.
		GLuint compileShader(GLenum type, const std::string& source, const std::vector<std::string>& sourceNames)
		{
			// The caller owns the returned shader; on failure the shader is deleted before the
			// throw, so the log is read first.
			const GLuint shader = glCreateShader(type);
			const char* text = source.c_str();
			glShaderSource(shader, 1, &text, nullptr);
			glCompileShader(shader);
			GLint compiled = GL_FALSE;
			glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
			if (!compiled)
			{
				const std::string log = shaderInfoLog(shader);
				glDeleteShader(shader);
				throw std::runtime_error(
				    fmt::format(messages::compileFailed, stageName(type), sourceLegend(sourceNames), log));
			}
			return shader;
		}

		bool isValidIncludeName(const std::string& name)
		{
			// An include name must fit inside the quotes of one #include line, so empty names,
			// quotes and line breaks are refused.
			return !name.empty() && name.find_first_of("\"\r\n") == std::string::npos;
		}

		void checkAccess(unsigned int access)
		{
			if (access != GL_READ_ONLY && access != GL_WRITE_ONLY && access != GL_READ_WRITE)
				throw std::invalid_argument(fmt::format(messages::invalidAccess, access));
		}

		// Queried on each call, so a context must be current.
		GLint maxImageUnits()
		{
			GLint units = 0;
			glGetIntegerv(GL_MAX_IMAGE_UNITS, &units);
			return units;
		}

	}

	Program::Program(std::string source, std::string defines) : m_source(std::move(source)), m_defines(std::move(defines))
	{
	}

	Program::Program(std::string source, std::string defines, std::string vertexSource)
	    : m_source(std::move(source)), m_defines(std::move(defines)), m_vertexSource(std::move(vertexSource))
	{
	}

	// Passes no vertex source, which makes compile build a compute shader.
	std::unique_ptr<Program> Program::createCompute(const std::string& source, const std::string& defines, int flags)
	{
		std::unique_ptr<Program> program(new Program(source, defines));
		if (!(flags & DeferCompilation))
			program->compile();
		return program;
	}

	Program::~Program() { release(); }

	void Program::release() noexcept
	{
		if (!m_program)
			return;
		// Zeroing m_program before the deletion is queued makes a second release return early; the
		// lambda holds its own copy of the id.
		const GLuint program = std::exchange(m_program, 0);
		detail::deleteInAnyContext([program] {
			GLint current = 0;
			glGetIntegerv(GL_CURRENT_PROGRAM, &current);
			// GL only marks a program in use for deletion, so it is taken out of use first to free
			// it at once.
			if (GLuint(current) == program)
				glUseProgram(0);
			glDeleteProgram(program);
		});
	}

	bool Program::addAbstractIncludeDefinition(const std::string& name, const std::string& text, int flags)
	{
		if (!isValidIncludeName(name))
			throw std::invalid_argument(fmt::format(messages::invalidIncludeName, name));
		// Rejects bad names before any state changes; the call can compile and so throw, and the
		// result is what includesName reports for this name in the main source and the includes.
		const auto previous = m_includes.find(name);
		// An unchanged definition keeps the program object and the arguments set on it.
		if (previous == m_includes.end() || previous->second != text)
		{
			m_includes[name] = text;
			m_dirty = true;
		}
		if (!(flags & DeferCompilation))
			compile();
		return includesName(m_source, m_includes, name);
	}

	void Program::setDefines(const std::string& defines, int flags)
	{
		if (defines != m_defines)
		{
			m_defines = defines;
			m_dirty = true;
		}
		if (!(flags & DeferCompilation))
			compile();
	}

	void Program::compile()
	{
		detail::requireCurrentContext("GL::Program");
		// The context check comes first, so even a call that would do nothing throws without a
		// context.
		if (!m_dirty)
			return;
		const ComposedShaderSource composed = composeShaderSource(m_source, m_defines, m_includes);

		// An empty vertex source selects a compute program.
		const bool compute = m_vertexSource.empty();
		const GLuint shader =
		    compileShader(compute ? GL_COMPUTE_SHADER : GL_FRAGMENT_SHADER, composed.text, composed.sourceNames);
		GLuint vertexShader = 0;
		if (!compute)
		{
			// If the vertex stage fails, the already compiled fragment shader is deleted before
			// the error goes on.
			try
			{
				vertexShader = compileShader(GL_VERTEX_SHADER, m_vertexSource, {"vertex stage"});
			}
			catch (...)
			{
				glDeleteShader(shader);
				throw;
			}
		}

		const GLuint program = glCreateProgram();
		for (GLuint stage : {shader, vertexShader})
			if (stage)
				glAttachShader(program, stage);
		glLinkProgram(program);
		// The shaders are detached and deleted right after linking, whether or not it succeeded; a
		// linked program keeps its code without them.
		for (GLuint stage : {shader, vertexShader})
			if (stage)
			{
				glDetachShader(program, stage);
				glDeleteShader(stage);
			}
		GLint linked = GL_FALSE;
		glGetProgramiv(program, GL_LINK_STATUS, &linked);
		if (!linked)
		{
			const std::string log = programInfoLog(program);
			glDeleteProgram(program);
			throw std::runtime_error(fmt::format(messages::linkFailed, compute ? "compute" : "image", log));
		}

		// The previous object goes only after the new one has linked; when compilation or linking
		// throws, the old program stays in use and m_dirty stays true, so the next call tries
		// again.
		release();
		m_program = program;
		m_dirty = false;
		m_uniformTypes = activeUniformTypes(program);
		// Image uniforms and storage blocks of the new object hold their layout bindings again.
		m_namedUnits.clear();
		m_storageBindings.clear();
		// An enabled program is put in use again, since the new object has a new id.
		if (m_enabled)
			glUseProgram(m_program);
	}

	unsigned int Program::id()
	{
		compile();
		return m_program;
	}

	// Reads GL_COMPUTE_WORK_GROUP_SIZE from the program, after compiling it if needed.
	Eigen::Vector3i Program::workGroupSize()
	{
		compile();
		GLint size[3] = {};
		glGetProgramiv(m_program, GL_COMPUTE_WORK_GROUP_SIZE, size);
		return {size[0], size[1], size[2]};
	}

	void Program::enable()
	{
		m_enabled = true;
		// While dirty there is no object to use yet; compile calls glUseProgram once it has built
		// one, because m_enabled is set.
		if (!m_dirty)
		{
			detail::requireCurrentContext("GL::Program::enable");
			glUseProgram(m_program);
		}
	}

	void Program::disable()
	{
		m_enabled = false;
		detail::requireCurrentContext("GL::Program::disable");
		GLint current = 0;
		glGetIntegerv(GL_CURRENT_PROGRAM, &current);
		// Only unbinds when this program is the current one, leaving any other program in use.
		if (m_program && GLuint(current) == m_program)
			glUseProgram(0);
	}

	// Returns -1 both for unknown names and for locations missing from m_uniformTypes; *type is
	// written only on success, so callers keep their initial value otherwise.
	int Program::activeLocation(const std::string& name, unsigned int* type)
	{
		compile();
		const GLint location = glGetUniformLocation(m_program, name.c_str());
		const auto found = m_uniformTypes.find(location);
		if (location < 0 || found == m_uniformTypes.end())
			return -1;
		*type = found->second;
		return location;
	}

	bool Program::isUniformActive(const std::string& name)
	{
		unsigned int type = 0;
		return activeLocation(name, &type) >= 0;
	}

	// Lowest unit not in m_boundUnits: with 0 and 2 bound, returns 1; throws when every unit up to
	// GL_MAX_IMAGE_UNITS is taken.
	int Program::freeImageUnit() const
	{
		const int units = maxImageUnits();
		for (int unit = 0; unit < units; ++unit)
			if (std::find(m_boundUnits.begin(), m_boundUnits.end(), unit) == m_boundUnits.end())
				return unit;
		throw std::invalid_argument(fmt::format(messages::noImageUnitLeft, units));
	}

	int Program::bindImage(const std::string& name, const Image& image, unsigned int access, int level)
	{
		checkAccess(access);
		unsigned int type = 0;
		const int location = activeLocation(name, &type);
		if (location < 0)
			throw std::invalid_argument(fmt::format(messages::noImageUniform, name));
		if (!detail::isImageType(type))
			throw std::invalid_argument(
			    fmt::format(messages::wrongUniformType, "bindImage", name, detail::glslTypeName(type), "an image"));
		const auto named = m_namedUnits.find(name);
		// A name keeps the unit it had; a new name gets the lowest free one.
		const int unit = named != m_namedUnits.end() ? named->second : freeImageUnit();
		// The unit overload erases every name mapped to this unit, this one included, so the name
		// is recorded again after the uniform is written.
		bindImage(unit, image, access, level);
		glProgramUniform1i(m_program, location, unit);
		m_namedUnits[name] = unit;
		return unit;
	}

	void Program::bindImage(int unit, const Image& image, unsigned int access, int level)
	{
		if (!image.format().imageUnitCompatible)
			throw std::invalid_argument(fmt::format(messages::invalidImageFormat, image.format().internalFormat));
		// Only level 0 is accepted, matching the single level the error message names.
		if (level != 0)
			throw std::invalid_argument(fmt::format(messages::invalidLevel, level));
		bindImage(unit, image.id(), access, image.format().internalFormat, image.isLayered(), level);
	}

	void Program::bindImage(int unit, unsigned int texture, unsigned int access, unsigned int format, bool layered,
	                        int level)
	{
		detail::requireCurrentContext("GL::Program::bindImage");
		checkAccess(access);
		const GLint units = maxImageUnits();
		if (unit < 0 || unit >= units)
			throw std::invalid_argument(fmt::format(messages::invalidImageUnit, unit, units - 1));
		glBindImageTexture(GLuint(unit), texture, level, layered ? GL_TRUE : GL_FALSE, 0, access, format);
		// Each unit is listed once, however many times it is rebound.
		if (std::find(m_boundUnits.begin(), m_boundUnits.end(), unit) == m_boundUnits.end())
			m_boundUnits.push_back(unit);
		// A unit bound directly no longer belongs to the image uniform that had it.
		for (auto it = m_namedUnits.begin(); it != m_namedUnits.end();)
			it = it->second == unit ? m_namedUnits.erase(it) : std::next(it);
	}

	void Program::unbindImages()
	{
		detail::requireCurrentContext("GL::Program::unbindImages");
		for (int unit : m_boundUnits)
			glBindImageTexture(GLuint(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
		m_boundUnits.clear();
		m_namedUnits.clear();
	}

	// Compiles if needed, then binds the buffer to the block's binding: the one the block already
	// has, otherwise the lowest binding not held by another block (with 0 and 1 taken, 2). Throws
	// for an unknown block, an oversized buffer or when every binding is in use.
	int Program::bindStorageBlock(const std::string& blockName, const ShaderStorageBuffer& buffer)
	{
		compile();
		detail::requireCurrentContext("GL::Program::bindStorageBlock");
		const GLuint index = glGetProgramResourceIndex(m_program, GL_SHADER_STORAGE_BLOCK, blockName.c_str());
		if (index == GL_INVALID_INDEX)
			throw std::invalid_argument(fmt::format(messages::noStorageBlock, blockName));
		const std::size_t maxSize = ShaderStorageBuffer::maxBlockSize();
		if (buffer.size() > maxSize)
			throw std::invalid_argument(fmt::format(messages::storageBlockTooLarge, buffer.size(), blockName, maxSize));
		int binding = 0;
		if (const auto found = m_storageBindings.find(blockName); found != m_storageBindings.end())
			binding = found->second;
		else
		{
			GLint bindings = 0;
			glGetIntegerv(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, &bindings);
			const auto taken = [&](int b) {
				return std::any_of(m_storageBindings.begin(), m_storageBindings.end(),
				                   [b](const auto& entry) { return entry.second == b; });
			};
			while (binding < bindings && taken(binding))
				++binding;
			if (binding >= bindings)
				throw std::invalid_argument(fmt::format(messages::noStorageBindingLeft, bindings));
		}
		// Sets the block's binding on the program as well as binding the buffer, so the pair stays
		// consistent after rebinding.
		glShaderStorageBlockBinding(m_program, index, GLuint(binding));
		glBindBufferBase(GL_SHADER_STORAGE_BUFFER, GLuint(binding), buffer.id());
		m_storageBindings[blockName] = binding;
		return binding;
	}

	void Program::unbindStorageBlocks()
	{
		detail::requireCurrentContext("GL::Program::unbindStorageBlocks");
		// Unbinds only the bindings this program handed out.
		for (const auto& entry : m_storageBindings)
			glBindBufferBase(GL_SHADER_STORAGE_BUFFER, GLuint(entry.second), 0);
		m_storageBindings.clear();
	}

	void Program::dispatchCompute(int x, int y, int z)
	{
		compile();
		GLint limits[3] = {};
		for (GLuint axis = 0; axis < 3; ++axis)
			glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, axis, &limits[axis]);
		// Zero groups are accepted; each count must not exceed its axis limit, so x = limits[0] +
		// 1 throws.
		if (x < 0 || y < 0 || z < 0 || x > limits[0] || y > limits[1] || z > limits[2])
			throw std::invalid_argument(
			    fmt::format(messages::invalidGroupCount, x, y, z, limits[0], limits[1], limits[2]));
		GLint current = 0;
		glGetIntegerv(GL_CURRENT_PROGRAM, &current);
		// The program is made current only for the dispatch, and the previous program is restored
		// after it.
		if (GLuint(current) != m_program)
			glUseProgram(m_program);
		glDispatchCompute(GLuint(x), GLuint(y), GLuint(z));
		if (GLuint(current) != m_program)
			glUseProgram(GLuint(current));
	}
}
